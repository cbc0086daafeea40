#include "resources/EmbeddedResources.h"

#include <QFile>
#include <QString>

namespace {
QString ResourcePath(std::string_view type, std::string_view name) {
    return QStringLiteral(":/") + QString::fromUtf8(type.data(), qsizetype(type.size())) + '/' +
           QString::fromUtf8(name.data(), qsizetype(name.size()));
}
} // namespace

std::optional<std::vector<uint8_t>> LoadEmbeddedResource(std::string_view type,
                                                         std::string_view name) {
    QFile file(ResourcePath(type, name));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string EmbeddedResourceUrl(std::string_view type, std::string_view name) {
    return "qrc" + ResourcePath(type, name).toStdString();
}
