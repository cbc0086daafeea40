#include "update/Guage1.h"
TGuage1Dlg::TGuage1Dlg(QWidget* owner) : QDialog(owner) {}
void TGuage1Dlg::FormShow() {}
void TGuage1Dlg::Button1Click() {}
