/*
 * Finds sounds under :/WAVE/ in the Qt resources, and either returns their bytes or plays them
 * through an owned QSoundEffect.
 */
#include "gui/ResourceSound.h"

#include <QFile>
#include <QSoundEffect>
#include <QString>
#include <QUrl>

namespace {

QString ResourcePath(const std::string& name) {
    return QString::fromStdString(":/WAVE/" + name);
}

} // namespace

QByteArray LoadResourceSound(const std::string& name) {
    QFile file(ResourcePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct ResourceSoundPlayer::Playing {
    QSoundEffect effect;
};

ResourceSoundPlayer::ResourceSoundPlayer() = default;
ResourceSoundPlayer::~ResourceSoundPlayer() = default;

void ResourceSoundPlayer::Play(const std::string& name) {
    // Replacing the old Playing destroys its effect, so a new sound cuts off the last.
    playing_ = std::make_unique<Playing>();
    // The name "ok" becomes "qrc:/WAVE/ok".
    playing_->effect.setSource(QUrl(QStringLiteral("qrc") + ResourcePath(name)));
    playing_->effect.play();
}
