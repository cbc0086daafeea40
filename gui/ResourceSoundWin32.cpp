#include "gui/ResourceSound.h"

#include "paths/Utf8Paths.h"
#include "resources/EmbeddedResources.h"

#include <windows.h>

#include <mmsystem.h>

QByteArray LoadResourceSound(const std::string& name) {
    std::optional<std::vector<uint8_t>> bytes = LoadEmbeddedResource("WAVE", name);
    if (!bytes)
        return {};
    return QByteArray(reinterpret_cast<const char*>(bytes->data()),
                      static_cast<qsizetype>(bytes->size()));
}

struct ResourceSoundPlayer::Playing {};

ResourceSoundPlayer::ResourceSoundPlayer() = default;
ResourceSoundPlayer::~ResourceSoundPlayer() {
    // A sound still playing reads from the executable's image, which outlives us; stop it
    // anyway so that none sounds after the window is gone.
    ::PlaySoundW(nullptr, nullptr, 0);
}

void ResourceSoundPlayer::Play(const std::string& name) {
    // The system plays the resource straight from the executable; SND_ASYNC stops a sound
    // still playing first. No default beep when the resource is missing.
    const std::wstring wide = WideFromUtf8(name);
    ::PlaySoundW(wide.c_str(), ::GetModuleHandleW(nullptr),
                 SND_RESOURCE | SND_ASYNC | SND_NODEFAULT);
}
