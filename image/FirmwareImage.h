#pragma once

#include "link/LogSink.h"
#include "link/UiCallbacks.h"
#include "settings/DeviceProfile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The image of the user area and its loaders (the executable's own image, Intel HEX,
// Motorola S-records). It touches no port: it is handed the device profile, the log and
// the message box.
class TFirmwareImage {
public:
    // debugLog: the link's switch for debug lines, read at each log line.
    TFirmwareImage(const DeviceProfile& profile, UiCallbacks& ui, LogSink* memo,
                   const bool& debugLog)
        : Profile(profile), Ui(ui), memo_(memo), debugLog_(debugLog) {}
    TFirmwareImage(const TFirmwareImage&) = delete;
    TFirmwareImage& operator=(const TFirmwareImage&) = delete;

    // Sizes the buffer to the profile's user area, all 0xFF, and marks it not loaded.
    void PrepareImageBuffer(std::vector<uint8_t>& buffer);
    // False when the executable carries no image; the buffer is then left as it was.
    bool LoadEmbeddedImage();
    bool LoadImageBytes(const uint8_t* data, size_t count);
    uint16_t ComputeImageCrc() const;

    // Loads a ".HEX" or ".MOT" file (any letter case) into the image buffer.
    bool LoadProgramFile(const std::string& fileName);
    bool LoadHexFile(const std::string& fileName);
    bool LoadMotFile(const std::string& fileName);
    bool ParseHexLines(const std::vector<std::string>& lines);
    bool ParseMotLines(const std::vector<std::string>& lines);

    void AddLog(const std::string& text, bool force = false);

    std::vector<uint8_t> ImageBuffer;
    bool ImageLoaded = false;

    const DeviceProfile& Profile;
    UiCallbacks& Ui;

private:
    LogSink* memo_;
    const bool& debugLog_;
};
