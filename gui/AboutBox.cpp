/*
 * Loads the program icon from the Qt resources and builds a version dialog around it. The
 * constructor does all the work: it fills a sunken panel with icon, name, version line and notice,
 * then puts an OK button beneath. The version text is read once, at construction. The widgets
 * belong to the dialog through their Qt parents and are deleted with it.
 */
#include "gui/AboutBox.h"

#include "app/ProductVersion.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

QIcon ProgramIcon() {
    return QIcon(QStringLiteral(":/ICON/vx7update.png"));
}

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
    setObjectName("AboutBox");
    setWindowTitle(QStringLiteral("ﾊﾞｰｼﾞｮﾝ情報"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);

    auto* panel = new QFrame(this);
    panel->setFrameShape(QFrame::Panel);
    panel->setFrameShadow(QFrame::Sunken);

    ProgramIcon = new QLabel(panel);
    ProgramIcon->setObjectName("ProgramIcon");
    // The :: is needed: inside the class the plain name means the QLabel member, which hides the
    // function.
    ProgramIcon->setPixmap(::ProgramIcon().pixmap(32, 32));
    ProductName = new QLabel(QStringLiteral("VX7ファームウェアアップデートツール"), panel);
    ProductName->setObjectName("ProductName");
    Version = new QLabel(QString::fromStdString(AboutVersionLine(ReadProductVersion())), panel);
    Version->setObjectName("Version");
    Notice = new QLabel(QStringLiteral("本ツールは VX7 シリーズ専用です。"), panel);
    Notice->setObjectName("Notice");
    // Edits a copy of the label's own font, so family and size stay and only the underline is
    // added.
    QFont underlined = Notice->font();
    underlined.setUnderline(true);
    Notice->setFont(underlined);

    auto* texts = new QVBoxLayout;
    texts->addWidget(ProductName);
    texts->addWidget(Version);
    texts->addSpacing(12);
    texts->addWidget(Notice);
    auto* panelLayout = new QHBoxLayout(panel);
    panelLayout->addWidget(ProgramIcon, 0, Qt::AlignTop);
    panelLayout->addLayout(texts);

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setObjectName("OKButton");
    OKButton->setDefault(true);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(panel);
    layout->addWidget(OKButton, 0, Qt::AlignHCenter);
    OKButton->setFocus();
}
