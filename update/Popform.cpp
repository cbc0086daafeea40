#include "update/Popform.h"
TPopformDlg::TPopformDlg(QWidget* owner) : QDialog(owner) {}
