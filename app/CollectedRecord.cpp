/*
 * Turns one line of a records file into what the collector loads into the database.
 * CollectRecordLine parses the line, settles its id, chooses the JSON text and fills the columns,
 * leaving a column empty or unset when its value has the wrong type. The id is the record's own
 * where that is a well-formed UUID, and is otherwise hashed from the line through NameBasedUuid
 * and Sha1. Nothing is kept between calls, so the same line gives the same result each time.
 */
#include "app/CollectedRecord.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {

// Pads a copy of the text to whole 64-byte blocks and folds each block into h. The padding is one
// 0x80 byte, zeros up to 56 bytes past a block boundary, then the length in bits as 8 bytes,
// highest first. "abc" fits in one block; a 56-byte text already needs two, as its 0x80 makes 57
// bytes and the zeros run on to 120.
std::array<uint8_t, 20> Sha1(std::string_view text) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const auto rotate = [](uint32_t value, int bits) {
        return (value << bits) | (value >> (32 - bits));
    };
    std::string message(text);
    const uint64_t bits = static_cast<uint64_t>(text.size()) * 8;
    message += static_cast<char>(0x80);
    while (message.size() % 64 != 56)
        message += '\0';
    for (int shift = 56; shift >= 0; shift -= 8)
        message += static_cast<char>((bits >> shift) & 0xFF);
    for (size_t block = 0; block < message.size(); block += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            const auto byte = [&](int k) {
                // The step through uint8_t matters: where char is signed, a byte from 0x80 up
                // would widen with its high bits set and spoil the other three bytes of the word.
                return static_cast<uint32_t>(static_cast<uint8_t>(message[block + 4 * i + k]));
            };
            w[i] = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        }
        for (int i = 16; i < 80; ++i)
            w[i] = rotate(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const uint32_t next = rotate(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotate(b, 30);
            b = a;
            a = next;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::array<uint8_t, 20> digest{};
    // Each word is written highest byte first, whatever the computer's own byte order: byte 5 is
    // h[1] shifted right by 16.
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
    return digest;
}

std::string Hex(const uint8_t* bytes, size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// The namespace of records ids made from their lines (a fixed random UUID of this program).
constexpr uint8_t kRecordsNamespace[16] = {0x4e, 0x1f, 0x9a, 0x62, 0x0c, 0x57, 0x4b, 0x8d,
                                           0xa3, 0x10, 0x6f, 0xe2, 0x95, 0x3b, 0xd8, 0x71};

// A missing key, a null and a number all come back as empty text, so a caller cannot tell them
// apart.
std::string Text(const nlohmann::json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The moment as the database reads it, when the text is one: "YYYY-MM-DDTHH:MM:SSZ" of a
// day and a time that exist.
std::string UtcMoment(const std::string& stamp) {
    // Only a moment that reads back as written: no 30 February, no trailing text.
    const auto seconds = UtcSeconds(stamp);
    return seconds && UtcText(*seconds) == stamp ? stamp : std::string();
}

bool HoldsNul(const nlohmann::json& value) {
    if (value.is_string())
        return value.get_ref<const std::string&>().find('\0') != std::string::npos;
    if (value.is_object()) {
        for (const auto& [key, item] : value.items())
            if (key.find('\0') != std::string::npos || HoldsNul(item))
                return true;
    } else if (value.is_array()) {
        for (const auto& item : value)
            if (HoldsNul(item))
                return true;
    }
    return false;
}

std::string WithoutNul(std::string text) {
    std::string out;
    // One byte becomes three here, the UTF-8 form of U+FFFD.
    for (char c : text)
        out += c == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
    return out;
}

// The database's JSON holds no U+0000: each becomes U+FFFD there (the line keeps it).
nlohmann::json NulReplaced(const nlohmann::json& value) {
    if (value.is_string())
        return WithoutNul(value.get<std::string>());
    if (value.is_object()) {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, item] : value.items())
            object[WithoutNul(key)] = NulReplaced(item);
        return object;
    }
    if (value.is_array()) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& item : value)
            array.push_back(NulReplaced(item));
        return array;
    }
    return value;
}

} // namespace

std::string Sha1Hex(std::string_view text) {
    const auto digest = Sha1(text);
    return Hex(digest.data(), digest.size());
}

std::string NameBasedUuid(std::string_view text) {
    // The namespace bytes go before the text. A change to them, or to this order, would give new
    // ids to lines whose ids were made earlier, and the same record would then load under two ids.
    std::string named(reinterpret_cast<const char*>(kRecordsNamespace), 16);
    named += text;
    auto digest = Sha1(named);
    // Version 5 goes in the high half of byte 6 and the variant in the top two bits of byte 8; the
    // other bits stay the digest's. So 0xA7 becomes 0x57 and 0xFF becomes 0xBF.
    digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x50);
    digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);
    // Only the first 16 of the digest's 20 bytes are used: 32 digits, cut into 8-4-4-4-12.
    const std::string hex = Hex(digest.data(), 16);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// Capitals are lowered, so one id written in two ways still compares equal. The length must be 36,
// 32 digits and 4 hyphens, which also refuses a UUID in braces.
std::optional<std::string> CanonicalUuid(std::string_view text) {
    if (text.size() != 36)
        return std::nullopt;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return std::nullopt;
            out += c;
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
            out += c;
        } else if (c >= 'A' && c <= 'F') {
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            return std::nullopt;
        }
    }
    return out;
}

bool CollectRecordLine(std::string_view line, CollectedRecord& out) {
    // With exceptions off, a malformed line gives a discarded value, which is not an object, and
    // so takes the same way out as an array or a bare number.
    const auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object())
        return false;
    // Cleared only once the line is known to be an object: a refused line leaves out as it was,
    // and a reused one carries nothing over.
    out = {};
    const auto id = CanonicalUuid(Text(record, "id"));
    out.idRecorded = id.has_value();
    // Hashed from the line as it stands, not from the parsed record: one more blank in the line
    // makes another id.
    out.id = id ? *id : NameBasedUuid(line);
    // Without a NUL the line's own text is kept, spacing and key order included. Only a record
    // that holds one is written anew from the parsed value.
    out.json = HoldsNul(record) ? NulReplaced(record).dump() : std::string(line);
    ReportRecord report;
    // A record the report cannot read is still loaded, just without its report.
    if (ReadReportRecord(line, report))
        out.report = std::move(report);
    out.startedAt = UtcMoment(Text(record, "start"));
    out.endedAt = UtcMoment(Text(record, "end"));
    // Stays unset unless the record has a real boolean, so "not recorded" differs from false.
    if (const auto it = record.find("interrupted"); it != record.end() && it->is_boolean())
        out.interrupted = it->get<bool>();
    // The range is checked in 64 bits before narrowing: 3000000000 leaves the speed unset instead
    // of wrapping to a negative int.
    if (const auto it = record.find("reader_speed");
        it != record.end() && it->is_number_integer() && it->get<int64_t>() >= INT32_MIN &&
        it->get<int64_t>() <= INT32_MAX)
        out.readerSpeed = static_cast<int>(it->get<int64_t>());
    out.host = Text(record, "host");
    out.model = Text(record, "model");
    out.cpu = Text(record, "cpu");
    out.image = Text(record, "image");
    out.imageCrc = Text(record, "image_crc");
    out.deviceCrc = Text(record, "device_crc");
    out.powerCycle = Text(record, "power_cycle");
    out.mode = Text(record, "mode");
    return true;
}
