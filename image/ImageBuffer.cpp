#include "image/ImageBuffer.h"

#include "image/Crc16X25.h"
#include "image/FirmwareImage.h"
#include "resources/EmbeddedResources.h"

#include <algorithm>

void TFirmwareImage::PrepareImageBuffer(std::vector<uint8_t>& buffer) {
    uint64_t size = uint64_t{Profile.UserAreaEnd} - Profile.UserAreaStart + 1;
    ImageLoaded = false;
    buffer.assign(static_cast<size_t>(size), 0xFF);
}

bool TFirmwareImage::LoadEmbeddedImage() {
    auto image = LoadEmbeddedResource(kEmbeddedImageType, kEmbeddedImageName);
    if (!image)
        return false;
    return LoadImageBytes(image->data(), image->size());
}

bool TFirmwareImage::LoadImageBytes(const uint8_t* data, size_t count) {
    // Written from offset 0: a shorter buffer grows, a longer one keeps its 0xFF tail.
    if (ImageBuffer.size() < count)
        ImageBuffer.resize(count, 0xFF);
    std::copy(data, data + count, ImageBuffer.begin());
    ImageLoaded = true;
    return true;
}

uint16_t TFirmwareImage::ComputeImageCrc() const {
    // The profile may have changed since the buffer was sized: never read past its end.
    size_t covered = Profile.CrcAreaEnd >= Profile.UserAreaStart
                         ? size_t{Profile.CrcAreaEnd - Profile.UserAreaStart} + 1
                         : 0;
    covered = std::min(covered, ImageBuffer.size());
    return crc16x25::Compute(ImageBuffer.data(), covered);
}

void TFirmwareImage::AddLog(const std::string& text, bool force) {
    WriteLogLine(memo_, debugLog_, text, force);
}
