#include "gui/Guage1.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

TGuage1Dlg::TGuage1Dlg(QWidget* owner) : QDialog(owner) {
    setObjectName("Guage1Dlg");
    setWindowTitle(QStringLiteral("変換実行中"));
    // No system menu and no close box: the window goes away when its caller is done.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowMinMaxButtonsHint);
    QFont formFont(QStringLiteral("ＭＳ Ｐゴシック"));
    formFont.setStyleHint(QFont::SansSerif);
    formFont.setPixelSize(12);
    setFont(formFont);

    auto* panel = new QFrame(this);
    panel->setObjectName("Panel1");
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Raised);

    Label1 = new QLabel(panel);
    Label1->setObjectName("Label1");
    Label1->setFixedSize(313, 25);
    Label1->setAlignment(Qt::AlignCenter);

    Panel2 = new QFrame(panel);
    Panel2->setObjectName("Panel2");
    Panel2->setFixedSize(318, 20);
    Panel2->setFrameShape(QFrame::Panel);
    Panel2->setFrameShadow(QFrame::Sunken);
    Panel2->setLineWidth(2);
    ProgressBar1 = new QProgressBar(Panel2);
    ProgressBar1->setObjectName("ProgressBar1");
    ProgressBar1->setTextVisible(false);
    auto* gaugeLayout = new QVBoxLayout(Panel2);
    gaugeLayout->setContentsMargins(2, 2, 2, 2);
    gaugeLayout->addWidget(ProgressBar1);

    Button1 = new QPushButton(QStringLiteral("&Cancel"), panel);
    Button1->setObjectName("Button1");
    Button1->setFixedSize(75, 25);
    connect(Button1, &QPushButton::clicked, this, &TGuage1Dlg::Button1Click);

    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(8, 18, 8, 12);
    panelLayout->setSpacing(10);
    panelLayout->addWidget(Label1, 0, Qt::AlignHCenter);
    panelLayout->addWidget(Panel2, 0, Qt::AlignHCenter);
    panelLayout->addStretch();
    panelLayout->addWidget(Button1, 0, Qt::AlignHCenter);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(panel);
    resize(333, 125);

    GaugeRunning = 1;
}

void TGuage1Dlg::FormShow() {
    GaugeRunning = 1;
}

void TGuage1Dlg::Button1Click() {
    GaugeRunning = 0;
}

void TGuage1Dlg::showEvent(QShowEvent* event) {
    FormShow();
    QDialog::showEvent(event);
}

void TGuage1Dlg::keyPressEvent(QKeyEvent* event) {
    // Without a close box Escape must not hide the window either; only the caller closes it.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
