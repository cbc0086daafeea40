#include "update/ConfirmDlg.h"
TConfirm1Dlg::TConfirm1Dlg(QWidget* owner) : QDialog(owner) {}
void TConfirm1Dlg::FormShow() {}
void TConfirm1Dlg::OKBtnClick() {}
bool TConfirm1Dlg::FormCloseQuery() { return true; }
void TConfirm1Dlg::SetBigTextPointSize(int) {}
