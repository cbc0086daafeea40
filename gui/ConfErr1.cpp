/*
 * Builds a small dialog that asks whether to rewrite after a failed write and shows fixed advice
 * on when to tick the box. It neither loads nor stores the choice: the caller sets CBReWrite
 * before showing the dialog and reads it afterwards.
 */
#include "gui/ConfErr1.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

TConfErrDlg::TConfErrDlg(QWidget* owner) : QDialog(owner) {
    setObjectName("ConfErrDlg");
    setWindowTitle(QStringLiteral("書き込みエラー時の設定"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);

    CBReWrite = new QCheckBox(QStringLiteral("再書き込みを行う"), this);
    CBReWrite->setObjectName("CBReWrite");
    // Only the WindowText role changes, which colours the caption; the rest of the palette is
    // kept.
    QPalette blue = CBReWrite->palette();
    blue.setColor(QPalette::WindowText, Qt::blue);
    CBReWrite->setPalette(blue);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName("Memo1");
    Memo1->setReadOnly(true);
    Memo1->setPlainText(QStringList{
        QStringLiteral("書き込みに失敗した場合"),
        QStringLiteral("　・上のチェックボックスにチェックをいれる"),
        QStringLiteral("　・R/Wの電源を入れ直す"),
        QStringLiteral("　・再度書き込みを行う"),
        QString(),
        QStringLiteral("ベリファイに失敗した場合"),
        QStringLiteral("　・上のチェックボックスにチェックをいれない"),
        QStringLiteral("　・R/Wの電源を入れ直す"),
        QStringLiteral("　・再度書き込みを行う"),
    }
                            .join(QLatin1Char('\n')));
    // The advice must fit without scrolling, so size the memo after its nine lines.
    const QFontMetrics metrics(Memo1->font());
    // Ten line heights leave one spare for the memo's inner margins: with a spacing of 16 and a
    // frame of 1 this gives 162 pixels.
    Memo1->setMinimumHeight(metrics.lineSpacing() * 10 + 2 * Memo1->frameWidth());
    // Measures the longest advice line; a longer one added above must be measured here instead.
    Memo1->setMinimumWidth(
        metrics.horizontalAdvance(QStringLiteral("　・上のチェックボックスにチェックをいれない")) +
        metrics.averageCharWidth() * 4);

    OKBtn = new QPushButton(QStringLiteral("設定"), this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setDefault(true);
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);
    CancelBtn = new QPushButton(QStringLiteral("キャンセル"), this);
    CancelBtn->setObjectName("CancelBtn");
    // Closing this way leaves the check box as the user last set it, so the caller must look at
    // the dialog result before using it.
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(CBReWrite);
    layout->addWidget(Memo1);
    layout->addLayout(buttons);
}
