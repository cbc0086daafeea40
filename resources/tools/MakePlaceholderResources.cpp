// Writes the placeholder firmware image and the two sounds that the build embeds when no
// real firmware is supplied, and the program's icon. Everything is integer arithmetic, so
// the output is the same on every machine:  MakePlaceholderResources <output folder>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr size_t kImageSize = 262144;
constexpr size_t kPageSize = 256;
constexpr size_t kProgrammedSize = 0x3C000; // below the top 16 KB
constexpr uint32_t kUserAreaStart = 0xFFFC0000u;

class Lcg {
public:
    explicit Lcg(uint32_t seed) : state_(seed) {}
    uint8_t NextByte() {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state_ >> 24);
    }

private:
    uint32_t state_;
};

void PutLittleEndian32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// 327 of the 960 pages below the top 16 KB hold data: a 300-page program block whose
// last page is half full, then 27 scattered table pages. The top 16 KB are zeros apart
// from the fixed vector table at its end, as in a real build.
std::vector<uint8_t> MakeImage() {
    std::vector<uint8_t> image(kImageSize, 0xFF);
    Lcg random(0x5EED1234u);
    auto fillPage = [&](size_t page, size_t bytes) {
        for (size_t i = 0; i < bytes; ++i)
            image[page * kPageSize + i] = random.NextByte();
    };
    for (size_t page = 0; page < 300; ++page)
        fillPage(page, page == 299 ? kPageSize / 2 : kPageSize);
    for (size_t i = 0; i < 27; ++i)
        fillPage(400 + 20 * i, kPageSize);
    for (size_t offset = kProgrammedSize; offset < kImageSize; ++offset)
        image[offset] = 0x00;
    constexpr size_t kVectorTable = kImageSize - 0x80;
    for (size_t entry = 0; entry < 32; ++entry)
        PutLittleEndian32(image, kVectorTable + 4 * entry,
                          kUserAreaStart + 0x100 + 0x10 * static_cast<uint32_t>(entry));
    return image;
}

struct Tone {
    uint32_t hertz; // 0: silence
    uint32_t milliseconds;
    bool square; // a harsher timbre for the alarm
};

// Mono 8-bit unsigned PCM, triangle or square waves with a linear fade-out per tone.
std::vector<uint8_t> MakeWave(uint32_t rate, const std::vector<Tone>& tones) {
    std::vector<uint8_t> samples;
    for (const Tone& tone : tones) {
        uint32_t count = rate * tone.milliseconds / 1000;
        uint32_t phase = 0; // 16.16 fraction of a period
        uint32_t step =
            tone.hertz == 0 ? 0 : static_cast<uint32_t>((uint64_t{tone.hertz} << 16) / rate);
        for (uint32_t i = 0; i < count; ++i) {
            int32_t value = 0; // -32768 .. 32767
            if (tone.hertz != 0) {
                uint32_t p = phase & 0xFFFF;
                if (tone.square)
                    value = p < 0x8000 ? 24000 : -24000;
                else
                    value = p < 0x8000 ? static_cast<int32_t>(p) * 2 - 32768
                                       : 32767 - (static_cast<int32_t>(p) - 0x8000) * 2;
                value = value * static_cast<int32_t>(count - i) / static_cast<int32_t>(count);
            }
            phase += step;
            samples.push_back(static_cast<uint8_t>(128 + value / 300));
        }
    }
    std::vector<uint8_t> wave;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            wave.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto put16 = [&](uint16_t v) {
        wave.push_back(static_cast<uint8_t>(v));
        wave.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto putTag = [&](const char* tag) { wave.insert(wave.end(), tag, tag + 4); };
    putTag("RIFF");
    put32(static_cast<uint32_t>(36 + samples.size()));
    putTag("WAVE");
    putTag("fmt ");
    put32(16);
    put16(1); // PCM
    put16(1); // mono
    put32(rate);
    put32(rate); // bytes per second
    put16(1);    // block align
    put16(8);    // bits per sample
    putTag("data");
    put32(static_cast<uint32_t>(samples.size()));
    wave.insert(wave.end(), samples.begin(), samples.end());
    if (samples.size() % 2 != 0)
        wave.push_back(0); // RIFF chunks are padded to even length
    return wave;
}

// --- The icon: a module's blue board with a white arrow writing into its chip ---------

constexpr int kIconSize = 128;

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void PutBigEndian32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(value >> shift));
}

void PutChunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
    PutBigEndian32(png, static_cast<uint32_t>(data.size()));
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    PutBigEndian32(png, Crc32(png.data() + start, png.size() - start));
}

// Stored (uncompressed) deflate blocks in a zlib wrapper: no compressor needed.
std::vector<uint8_t> ZlibStored(const std::vector<uint8_t>& raw) {
    std::vector<uint8_t> out{0x78, 0x01};
    size_t pos = 0;
    do {
        size_t length = std::min<size_t>(raw.size() - pos, 65535);
        bool last = pos + length == raw.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<uint8_t>(length));
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(~length));
        out.push_back(static_cast<uint8_t>(~length >> 8));
        out.insert(out.end(), raw.begin() + static_cast<long>(pos),
                   raw.begin() + static_cast<long>(pos + length));
        pos += length;
    } while (pos < raw.size());
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    PutBigEndian32(out, (b << 16) | a);
    return out;
}

// Inside a rectangle with rounded corners of the given radius (all in pixels).
bool InRoundedRect(int x, int y, int left, int top, int right, int bottom, int radius) {
    if (x < left || x >= right || y < top || y >= bottom)
        return false;
    int cx = x < left + radius ? left + radius : x >= right - radius ? right - radius - 1 : x;
    int cy = y < top + radius ? top + radius : y >= bottom - radius ? bottom - radius - 1 : y;
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

std::vector<uint8_t> MakeIcon() {
    struct Rgba {
        uint8_t r, g, b, a;
    };
    const Rgba clear{0, 0, 0, 0}, board{0x1E, 0x4F, 0xB4, 0xFF}, edge{0x12, 0x32, 0x78, 0xFF},
        chip{0x22, 0x22, 0x28, 0xFF}, pin{0xC8, 0xC8, 0xC8, 0xFF}, arrow{0xFF, 0xFF, 0xFF, 0xFF};
    std::vector<uint8_t> raw;
    raw.reserve(static_cast<size_t>(kIconSize) * (1 + 4 * kIconSize));
    for (int y = 0; y < kIconSize; ++y) {
        raw.push_back(0); // no filter
        for (int x = 0; x < kIconSize; ++x) {
            Rgba p = clear;
            if (InRoundedRect(x, y, 4, 4, 124, 124, 18))
                p = InRoundedRect(x, y, 9, 9, 119, 119, 14) ? board : edge;
            // The chip at the bottom, with pins on both sides.
            if (x >= 36 && x < 92 && y >= 78 && y < 112)
                p = chip;
            if ((x >= 28 && x < 36) || (x >= 92 && x < 100))
                if (y >= 82 && y < 110 && (y - 82) % 7 < 4)
                    p = pin;
            // The arrow: a shaft and a head pointing into the chip.
            if (x >= 56 && x < 72 && y >= 18 && y < 52)
                p = arrow;
            int head = y - 48; // rows of the head, widening upwards
            if (head >= 0 && head < 24 && x >= 40 + head && x < 88 - head)
                p = arrow;
            raw.insert(raw.end(), {p.r, p.g, p.b, p.a});
        }
    }
    std::vector<uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<uint8_t> header;
    PutBigEndian32(header, kIconSize);
    PutBigEndian32(header, kIconSize);
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA, no interlace
    PutChunk(png, "IHDR", header);
    PutChunk(png, "IDAT", ZlibStored(raw));
    PutChunk(png, "IEND", {});
    return png;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: MakePlaceholderResources <output folder>\n";
        return 2;
    }
    std::string folder = argv[1];
    auto chime = MakeWave(22050, {{1047, 150, false},
                                  {0, 40, false},
                                  {1319, 150, false},
                                  {0, 40, false},
                                  {1568, 400, false}});
    auto alarm = MakeWave(
        11025,
        {{440, 200, true}, {0, 100, true}, {440, 200, true}, {0, 100, true}, {440, 200, true}});
    bool ok = WriteFile(folder + "/HexData1.bin", MakeImage()) &&
              WriteFile(folder + "/Sound_ring5.wav", chime) &&
              WriteFile(folder + "/Sound_alarm1.wav", alarm) &&
              WriteFile(folder + "/vx7update.png", MakeIcon());
    if (!ok) {
        std::cerr << "cannot write into " << folder << "\n";
        return 1;
    }
    return 0;
}
