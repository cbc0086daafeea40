#include "gui/ConfirmDlg.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

QFont DialogFont(const QString& family, int pixelSize) {
    QFont font(family);
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    return font;
}

} // namespace

TConfirm1Dlg::TConfirm1Dlg(QWidget* owner) : QDialog(owner) {
    setObjectName("Confirm1Dlg");
    setWindowTitle(QStringLiteral("マイコンへの書き込み"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    setFont(DialogFont(QStringLiteral("ＭＳ Ｐゴシック"), 12));
    QPalette blue = palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    setPalette(blue);

    Label2 = new QLabel(QStringLiteral("Label2"), this);
    Label2->setObjectName("Label2");
    Label2->setFont(DialogFont(QStringLiteral("ＭＳ Ｐゴシック"), 16));
    QPalette maroon = Label2->palette();
    maroon.setColor(QPalette::WindowText, QColor(0x80, 0x00, 0x00));
    Label2->setPalette(maroon);

    // The area stays fixed so that switching between the step texts and the result does not
    // make the window jump.
    Label1 = new QLabel(QStringLiteral("OK"), this);
    Label1->setObjectName("Label1");
    Label1->setFixedSize(297, 97);
    Label1->setAlignment(Qt::AlignCenter);
    QFont big(QStringLiteral("ＭＳ ゴシック"));
    big.setStyleHint(QFont::Monospace);
    big.setPointSize(72);
    Label1->setFont(big);

    // Shown modeless: the button only records the confirmation, the caller closes the dialog.
    OKBtn = new QPushButton(QStringLiteral("確認"), this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setFixedSize(75, 25);
    OKBtn->setDefault(true);
    connect(OKBtn, &QPushButton::clicked, this, &TConfirm1Dlg::OKBtnClick);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 12, 8, 9);
    layout->addWidget(Label2, 0, Qt::AlignLeft);
    layout->addWidget(Label1, 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    layout->addWidget(OKBtn, 0, Qt::AlignHCenter);
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    resize(313, 190);

    ConfirmWaiting = 1;
}

void TConfirm1Dlg::FormShow() {
    ConfirmWaiting = 1;
}

void TConfirm1Dlg::OKBtnClick() {
    ConfirmWaiting = 0;
}

bool TConfirm1Dlg::FormCloseQuery() {
    ConfirmWaiting = 0;
    return true;
}

void TConfirm1Dlg::SetBigTextPointSize(int points) {
    QFont font = Label1->font();
    font.setPointSize(points);
    Label1->setFont(font);
}

void TConfirm1Dlg::reject() {
    if (FormCloseQuery())
        QDialog::reject();
}

void TConfirm1Dlg::showEvent(QShowEvent* event) {
    FormShow();
    QDialog::showEvent(event);
}

void TConfirm1Dlg::closeEvent(QCloseEvent* event) {
    // While the steps run the dialog is disabled and its close box must not end the wait; the
    // caller's own close is not spontaneous and always goes through.
    if (event->spontaneous() && !isEnabled()) {
        event->ignore();
        return;
    }
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}
