#include "gui/DesignFonts.h"

#include <QFont>
#include <QStringList>

void InstallDesignFontSubstitutes() {
    // Used only when the design face itself is not installed.
    QFont::insertSubstitutions(
        QStringLiteral("ＭＳ 明朝"),
        QStringList{QStringLiteral("IPAMincho"), QStringLiteral("IPAGothic")});
    QFont::insertSubstitutions(QStringLiteral("ＭＳ ゴシック"),
                               QStringList{QStringLiteral("IPAGothic")});
    QFont::insertSubstitutions(QStringLiteral("ＭＳ Ｐゴシック"),
                               QStringList{QStringLiteral("IPAPGothic")});
}
