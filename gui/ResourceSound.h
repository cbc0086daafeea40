#pragma once

#include <QByteArray>

#include <memory>
#include <string>

// The two sounds embedded in the executable ("Sound_ring5", "Sound_alarm1"): Qt resources
// on Linux, the executable's WAVE resources on Windows.
QByteArray LoadResourceSound(const std::string& name);

// Plays an embedded sound without waiting for it; a new sound replaces the one playing.
// Without an audio device it plays nothing.
class ResourceSoundPlayer {
public:
    ResourceSoundPlayer();
    ~ResourceSoundPlayer();
    ResourceSoundPlayer(const ResourceSoundPlayer&) = delete;
    ResourceSoundPlayer& operator=(const ResourceSoundPlayer&) = delete;

    void Play(const std::string& name);

private:
    struct Playing;
    std::unique_ptr<Playing> playing_;
};
