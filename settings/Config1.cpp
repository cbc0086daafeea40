/*
 * Constructs the dialog under its owner; Fill and ReadBack do nothing.
 */
#include "settings/Config1.h"
TConfigDlg::TConfigDlg(QWidget* owner) : QDialog(owner) {}
void TConfigDlg::Fill(const TEnvSettings&, const TMainSettings&) {}
void TConfigDlg::ReadBack(TEnvSettings&, TMainSettings&) const {}
