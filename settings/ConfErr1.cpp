/*
 * Constructs a dialog under its owner widget and adds nothing else.
 */
#include "settings/ConfErr1.h"
TConfErrDlg::TConfErrDlg(QWidget* owner) : QDialog(owner) {}
