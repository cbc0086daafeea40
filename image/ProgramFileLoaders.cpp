#include "image/ProgramFileLoaders.h"

#include "image/FirmwareImage.h"
#include "paths/Utf8Paths.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

constexpr const char* kOutOfRangeMessage = "データが、範囲外です！！";
constexpr const char* kNoUserDataMessage = "ファイルにユーザ領域のデータがありません。";
constexpr const char* kUnreadableSuffix = "を読み込めません。";

// Longer Intel HEX data records are skipped unread; S-record counts stop at 255.
constexpr uint32_t kMaxHexDataBytes = 128;
constexpr size_t kMaxRecordDataBytes = 255;

// Records whose address matches this pattern (0xFFF00-0xFFFFF among them) are skipped
// without a message.
constexpr uint32_t kSilentMask = 0xFFF00u;

// One record line, read by 1-based character positions. Reading past the line's end
// gives 0 and marks the record incomplete, so a short line is a malformed record.
class RecordLine {
public:
    explicit RecordLine(std::string_view text) : text_(text) {}

    uint32_t Field(size_t first, size_t length) {
        if (first - 1 + length > text_.size()) {
            complete_ = false;
            return 0;
        }
        return static_cast<uint32_t>(HexToInt(text_.substr(first - 1, length)));
    }
    uint8_t Byte(size_t first) { return static_cast<uint8_t>(Field(first, 2)); }
    // Text after the checksum would be another record run into this one (a file whose
    // line ends were not recognised) or damage: only blanks may follow.
    void EndsAfter(size_t lastPosition) {
        for (size_t i = lastPosition; i < text_.size(); ++i) // 0-based: the next character
            if (text_[i] != ' ' && text_[i] != '\t')
                complete_ = false;
    }
    bool Complete() const { return complete_; }

private:
    std::string_view text_;
    bool complete_ = true;
};

// What one parse pass of either format keeps, and where its records go.
class ImageWriter {
public:
    ImageWriter(TFirmwareImage& controller, std::string_view source)
        : c_(controller), source_(source) {
        // Bytes the file does not cover read as erased flash, never as an earlier image.
        std::fill(c_.ImageBuffer.begin(), c_.ImageBuffer.end(), uint8_t{0xFF});
    }

    void ChecksumError(size_t lineNumber, unsigned inRecord, unsigned computed) {
        ok_ = false;
        c_.AddLog("Checksum error: " + Where(lineNumber) + ": record " + HexDigits(inRecord, 2) +
                  ", computed " + HexDigits(computed, 2));
    }
    void Malformed(size_t lineNumber) {
        ok_ = false;
        c_.AddLog("Malformed record: " + Where(lineNumber));
    }

    // False when reading has to stop.
    bool Place(uint32_t address, const uint8_t* data, size_t count) {
        if (address >= c_.Profile.UserAreaStart && address <= c_.Profile.UserAreaEnd) {
            // Only the first address is checked: a record may run past the end and
            // lengthen the buffer, but never past what the buffer holds.
            size_t offset = address - c_.Profile.UserAreaStart;
            auto& buffer = c_.ImageBuffer;
            if (count > 0 && offset + count > buffer.size())
                buffer.resize(offset + count, 0xFF);
            std::copy(data, data + count, buffer.begin() + static_cast<std::ptrdiff_t>(offset));
            written_ += count;
            return true;
        }
        if ((address & kSilentMask) == kSilentMask)
            return true;
        c_.Ui.ShowMessage(kOutOfRangeMessage);
        ok_ = false;
        return false;
    }

    bool Finish() {
        if (ok_ && written_ == 0) {
            // Otherwise an erased buffer would pass for a loaded image.
            c_.Ui.ShowMessage(kNoUserDataMessage);
            ok_ = false;
        }
        if (!ok_) {
            // 0xFF also for HEX files: zeros would look like code to the writer.
            std::fill(c_.ImageBuffer.begin(), c_.ImageBuffer.end(), uint8_t{0xFF});
            c_.ImageLoaded = false;
            return false;
        }
        c_.AddLog("プログラムデータ読み込み終了[" + std::to_string(written_) + "Bytes]");
        return true;
    }

private:
    std::string Where(size_t lineNumber) const {
        std::string where = source_.empty() ? std::string() : std::string(source_) + " ";
        return where + "line " + std::to_string(lineNumber);
    }

    TFirmwareImage& c_;
    std::string_view source_;
    bool ok_ = true;
    size_t written_ = 0;
};

bool ParseHex(TFirmwareImage& controller, const std::vector<std::string>& lines,
              std::string_view source) {
    ImageWriter writer(controller, source);
    uint32_t linearBase = 0;  // type 04
    uint32_t segmentBase = 0; // type 02
    std::array<uint8_t, kMaxHexDataBytes> data{};
    for (size_t index = 0; index < lines.size(); ++index) {
        size_t lineNumber = index + 1;
        // The first character, normally ':', is not looked at.
        RecordLine line(lines[index]);
        uint32_t count = line.Field(2, 2);
        uint32_t address = line.Field(4, 4);
        uint32_t type = line.Field(8, 2);
        if (!line.Complete()) {
            writer.Malformed(lineNumber);
            continue;
        }
        if (count > kMaxHexDataBytes)
            continue;
        uint8_t sum = static_cast<uint8_t>(count + (address & 0xFF) + (address >> 8) + type);
        if (type == 0x02 || type == 0x04) {
            uint32_t value = line.Field(10, 4);
            uint8_t checksum = line.Byte(14);
            line.EndsAfter(15);
            if (!line.Complete()) {
                writer.Malformed(lineNumber);
                continue;
            }
            sum = static_cast<uint8_t>(sum + (value & 0xFF) + (value >> 8));
            uint8_t expected = static_cast<uint8_t>(-sum);
            if (checksum != expected) {
                writer.ChecksumError(lineNumber, checksum, expected);
                continue;
            }
            // Each kind of base replaces the other.
            linearBase = type == 0x04 ? value << 16 : 0;
            segmentBase = type == 0x02 ? value << 4 : 0;
        } else if (type == 0x00) {
            for (uint32_t i = 0; i < count; ++i) {
                data[i] = line.Byte(10 + 2 * i);
                sum = static_cast<uint8_t>(sum + data[i]);
            }
            uint8_t checksum = line.Byte(10 + 2 * count);
            line.EndsAfter(11 + 2 * count);
            if (!line.Complete()) {
                writer.Malformed(lineNumber);
                continue;
            }
            uint8_t expected = static_cast<uint8_t>(-sum);
            if (checksum != expected) {
                writer.ChecksumError(lineNumber, checksum, expected);
                continue;
            }
            if (!writer.Place(linearBase + segmentBase + address, data.data(), count))
                break;
        }
        // End of file (01), start addresses (03, 05): nothing to place.
    }
    return writer.Finish();
}

bool ParseMot(TFirmwareImage& controller, const std::vector<std::string>& lines,
              std::string_view source) {
    ImageWriter writer(controller, source);
    uint32_t address = 0;
    std::array<uint8_t, kMaxRecordDataBytes> data{};
    for (size_t index = 0; index < lines.size(); ++index) {
        size_t lineNumber = index + 1;
        std::string_view text = lines[index];
        // Only S2 and S3 can reach the user area at the top of the address space.
        if (text.size() < 2 || text[0] != 'S' || (text[1] != '2' && text[1] != '3'))
            continue;
        uint32_t addressBytes = text[1] == '2' ? 3 : 4;
        RecordLine line(text);
        uint32_t count = line.Field(3, 2);
        uint8_t sum = static_cast<uint8_t>(count);
        // An S2 record keeps the top byte that an earlier S3 record set.
        uint32_t next = addressBytes == 3 ? address & 0xFF000000u : 0;
        for (uint32_t i = 0; i < addressBytes; ++i) {
            uint8_t byte = line.Byte(5 + 2 * i);
            sum = static_cast<uint8_t>(sum + byte);
            next |= uint32_t{byte} << (8 * (addressBytes - 1 - i));
        }
        if (!line.Complete() || count < addressBytes + 1) {
            writer.Malformed(lineNumber);
            continue;
        }
        address = next;
        uint32_t length = count - addressBytes - 1;
        size_t first = 5 + 2 * addressBytes;
        for (uint32_t i = 0; i < length; ++i) {
            data[i] = line.Byte(first + 2 * i);
            sum = static_cast<uint8_t>(sum + data[i]);
        }
        uint8_t checksum = line.Byte(first + 2 * length);
        line.EndsAfter(first + 2 * length + 1);
        if (!line.Complete()) {
            writer.Malformed(lineNumber);
            continue;
        }
        uint8_t expected = static_cast<uint8_t>(~sum);
        if (checksum != expected) {
            writer.ChecksumError(lineNumber, checksum, expected);
            continue;
        }
        if (!writer.Place(address, data.data(), length))
            break;
    }
    return writer.Finish();
}

// The whole file as bytes; nothing when it cannot be opened or read.
std::optional<std::string> ReadFileBytes(const std::string& fileName) {
    try {
        std::filesystem::path path = PathFromUtf8(fileName);
        std::error_code error;
        if (std::filesystem::is_directory(path, error))
            return std::nullopt;
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return std::nullopt;
        std::string bytes;
        std::vector<char> chunk(size_t{1} << 16);
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
            bytes.append(chunk.data(), static_cast<size_t>(in.gcount()));
        if (in.bad())
            return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<std::string>> ReadFirmwareLines(TFirmwareImage& controller,
                                                          const std::string& fileName) {
    auto bytes = ReadFileBytes(fileName);
    if (!bytes) {
        controller.Ui.ShowMessage(fileName + kUnreadableSuffix);
        return std::nullopt;
    }
    return SplitFirmwareLines(*bytes);
}

// From the last dot on, unless a path or drive delimiter comes after it.
std::string UpperExtension(const std::string& fileName) {
    size_t pos = fileName.find_last_of(".\\/:");
    if (pos == std::string::npos || fileName[pos] != '.')
        return {};
    std::string ext = fileName.substr(pos);
    for (char& ch : ext)
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
    return ext;
}

} // namespace

int32_t HexToInt(std::string_view text) {
    uint32_t value = 0;
    uint32_t weight = 1;
    for (auto it = text.rbegin(); it != text.rend(); ++it, weight *= 16) {
        char ch = *it;
        if (ch >= '0' && ch <= '9')
            value += static_cast<uint32_t>(ch - '0') * weight;
        else if (ch >= 'a' && ch <= 'f')
            value += static_cast<uint32_t>(ch - 'a' + 10) * weight;
        else if (ch >= 'A' && ch <= 'F')
            value += static_cast<uint32_t>(ch - 'A' + 10) * weight;
    }
    return static_cast<int32_t>(value);
}

std::vector<std::string> SplitFirmwareLines(std::string_view bytes) {
    // Editors and programmer tools write UTF-8 with a byte-order mark; it is no record.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (bytes.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        bytes.remove_prefix(kByteOrderMark.size());
    std::vector<std::string> lines;
    while (!bytes.empty()) {
        // LF, CRLF and a bare CR each end a line.
        size_t end = bytes.find_first_of("\r\n");
        lines.emplace_back(bytes.substr(0, end));
        if (end == std::string_view::npos)
            break;
        size_t next = end + 1;
        if (bytes[end] == '\r' && next < bytes.size() && bytes[next] == '\n')
            ++next;
        bytes.remove_prefix(next);
    }
    return lines;
}

bool TFirmwareImage::LoadProgramFile(const std::string& fileName) {
    std::string ext = UpperExtension(fileName);
    bool loaded = false;
    if (ext == ".HEX")
        loaded = LoadHexFile(fileName);
    else if (ext == ".MOT")
        loaded = LoadMotFile(fileName);
    else
        return false;
    AddLog("CRC: " + HexDigits(ComputeImageCrc(), 4));
    return loaded;
}

bool TFirmwareImage::LoadHexFile(const std::string& fileName) {
    auto lines = ReadFirmwareLines(*this, fileName);
    if (!lines || !ParseHex(*this, *lines, fileName))
        return false;
    ImageLoaded = true;
    return true;
}

bool TFirmwareImage::LoadMotFile(const std::string& fileName) {
    auto lines = ReadFirmwareLines(*this, fileName);
    if (!lines || !ParseMot(*this, *lines, fileName))
        return false;
    ImageLoaded = true;
    return true;
}

bool TFirmwareImage::ParseHexLines(const std::vector<std::string>& lines) {
    return ParseHex(*this, lines, {});
}

bool TFirmwareImage::ParseMotLines(const std::vector<std::string>& lines) {
    return ParseMot(*this, lines, {});
}
