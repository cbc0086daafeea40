#include "image/ImageBuffer.h"
#include "image/Crc16X25.h"
#include "resources/EmbeddedResources.h"
#include "support/ControllerFixture.h"

#include <algorithm>
#include <cstring>

namespace {

TEST(Crc16X25, KnownVectorsAndTable) {
    const char* check = "123456789";
    EXPECT_EQ(crc16x25::Compute(reinterpret_cast<const uint8_t*>(check), std::strlen(check)),
              0x906E);
    EXPECT_EQ(crc16x25::kTable[0], 0x0000);
    EXPECT_EQ(crc16x25::kTable[1], 0x1189);
    EXPECT_EQ(crc16x25::kTable[2], 0x2312);
    EXPECT_EQ(crc16x25::kTable[255], 0x0F78);
    EXPECT_EQ(crc16x25::Compute(nullptr, 0), 0x0000);
}

class ImageTest : public ControllerFixture {};

TEST_F(ImageTest, PrepareGivesAnErasedBufferOfTheUserArea) {
    EXPECT_EQ(ImageOf(*controller).ImageBuffer.size(), 262144u);
    EXPECT_FALSE(ImageOf(*controller).ImageLoaded);
    EXPECT_TRUE(std::all_of(ImageOf(*controller).ImageBuffer.begin(),
                            ImageOf(*controller).ImageBuffer.end(),
                            [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(ImageTest, EmbeddedImageIsLoadedByteForByte) {
    auto resource = LoadEmbeddedResource(kEmbeddedImageType, kEmbeddedImageName);
    ASSERT_TRUE(resource);
    ASSERT_EQ(resource->size(), kEmbeddedImageSize);
    ASSERT_TRUE(ImageOf(*controller).LoadEmbeddedImage());
    EXPECT_TRUE(ImageOf(*controller).ImageLoaded);
    EXPECT_EQ(ImageOf(*controller).ImageBuffer, *resource);
}

TEST_F(ImageTest, EmbeddedImageHasTheShapeOfARealBuild) {
    auto image = LoadEmbeddedResource(kEmbeddedImageType, kEmbeddedImageName).value();
    int dataPages = 0;
    for (size_t page = 0; page < 0x3C000 / 256; ++page)
        dataPages += std::any_of(image.begin() + page * 256, image.begin() + page * 256 + 256,
                                 [](uint8_t b) { return b != 0xFF; });
    EXPECT_EQ(dataPages, 327);
    EXPECT_TRUE(
        std::any_of(image.begin() + 0x3C000, image.end(), [](uint8_t b) { return b != 0; }));
}

TEST_F(ImageTest, ShorterBufferGrowsLongerKeepsItsTail) {
    std::vector<uint8_t> bytes(16, 0x11);
    ImageOf(*controller).ImageBuffer.assign(8, 0xFF);
    ImageOf(*controller).LoadImageBytes(bytes.data(), bytes.size());
    EXPECT_EQ(ImageOf(*controller).ImageBuffer, bytes);

    ImageOf(*controller).PrepareImageBuffer(ImageOf(*controller).ImageBuffer);
    ImageOf(*controller).LoadImageBytes(bytes.data(), bytes.size());
    EXPECT_EQ(ImageOf(*controller).ImageBuffer.size(), 262144u);
    EXPECT_EQ(ImageOf(*controller).ImageBuffer[15], 0x11);
    EXPECT_EQ(ImageOf(*controller).ImageBuffer[16], 0xFF);
}

TEST_F(ImageTest, CrcCoversEverythingBelowTheTop16KOnly) {
    ASSERT_TRUE(ImageOf(*controller).LoadEmbeddedImage());
    auto& buffer = ImageOf(*controller).ImageBuffer;
    uint16_t original = ImageOf(*controller).ComputeImageCrc();
    EXPECT_EQ(original, crc16x25::Compute(buffer.data(), 0x3C000));

    ImageOf(*controller).ImageLoaded = false; // the flag does not matter, only the bytes
    EXPECT_EQ(ImageOf(*controller).ComputeImageCrc(), original);

    for (size_t offset : {size_t{0x3C000}, size_t{0x3FFFF}}) {
        buffer[offset] ^= 0x5A;
        EXPECT_EQ(ImageOf(*controller).ComputeImageCrc(), original) << offset;
        buffer[offset] ^= 0x5A;
    }
    for (size_t offset : {size_t{0}, size_t{0x3BFFF}}) {
        buffer[offset] ^= 0x5A;
        EXPECT_NE(ImageOf(*controller).ComputeImageCrc(), original) << offset;
        buffer[offset] ^= 0x5A;
    }
}

TEST_F(ImageTest, CrcNeverReadsPastTheBufferAfterTheProfileGrows) {
    // The buffer keeps its 256 KB while the profile now says 2 MB.
    controller->SetDeviceProfile(kCpuRX630, 18);
    ASSERT_EQ(ImageOf(*controller).ImageBuffer.size(), 262144u);
    EXPECT_EQ(ImageOf(*controller).ComputeImageCrc(),
              crc16x25::Compute(ImageOf(*controller).ImageBuffer.data(),
                                ImageOf(*controller).ImageBuffer.size()));
}

} // namespace
