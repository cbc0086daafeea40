#include "gui/Popform.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

TPopformDlg::TPopformDlg(QWidget* owner) : QDialog(owner) {
    setObjectName("PopformDlg");
    setWindowTitle(QStringLiteral("PopformDlg"));
    // The prompt asks for a power cycle in the middle of the update: it must not get lost
    // behind other windows.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint);
    setModal(true);
    QFont formFont(QStringLiteral("Tahoma"));
    formFont.setPixelSize(11);
    setFont(formFont);

    QFont labelFont(QStringLiteral("ＭＳ Ｐゴシック"));
    labelFont.setStyleHint(QFont::SansSerif);
    labelFont.setPixelSize(21);
    Label1 = new QLabel(QStringLiteral("Label1"), this);
    Label1->setObjectName("Label1");
    Label1->setFont(labelFont);
    Label2 = new QLabel(QStringLiteral("Label1"), this);
    Label2->setObjectName("Label2");
    Label2->setFont(labelFont);

    auto* panel = new QFrame(this);
    panel->setObjectName("Panel1");
    panel->setFixedHeight(37);
    Button1 = new QPushButton(QStringLiteral("OK"), panel);
    Button1->setObjectName("Button1");
    Button1->setFixedSize(75, 25);
    Button1->setDefault(true);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    auto* panelLayout = new QHBoxLayout(panel);
    panelLayout->setContentsMargins(0, 6, 0, 6);
    panelLayout->addWidget(Button1, 0, Qt::AlignHCenter);

    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(56, 32, 16, 0);
    texts->setSpacing(24);
    texts->addWidget(Label1);
    texts->addWidget(Label2);
    texts->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(texts);
    layout->addWidget(panel);
    resize(410, 173);
}
