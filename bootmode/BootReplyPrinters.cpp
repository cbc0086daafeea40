/*
 * Turns raw boot-mode reply bytes into Japanese log lines, through lookups for error and status
 * codes and through list printers for devices, ratios, frequencies and memory areas. The list
 * printers share one pattern: they take the checksum off the length, print the count byte, then
 * walk the entries with a running offset, testing each entry against the end before reading it. A
 * reply too short to hold its count byte gives no lines, while one cut off midway keeps the lines
 * already made.
 */
#include "bootmode/BootReplyPrinters.h"
#include "link/LogSink.h"

#include "bootmode/NumberFormat.h"

#include <cstdio>
#include <utility>

namespace {

constexpr std::pair<uint8_t, const char*> kErrors[] = {
    {0x00, "エラーなし"},
    {0x11, "サムチェックエラー"},
    {0x21, "デバイスコード不一致エラー"},
    {0x22, "クロックモード不一致エラー"},
    {0x24, "ビットレート選択不可エラー"},
    {0x25, "入力周波数エラー"},
    {0x26, "逓倍比エラー"},
    {0x27, "動作周波数エラー"},
    {0x29, "ブロック番号エラー"},
    {0x2A, "アドレスエラー"},
    {0x2B, "データ長エラー"},
    {0x51, "消去エラー"},
    {0x52, "未消去エラー"},
    {0x53, "書き込みエラー"},
    {0x54, "選択処理エラー"},
    {0x80, "コマンドエラー"},
    {0xFF, "ビットレート合わせ込み確認エラー"},
};

constexpr std::pair<uint8_t, const char*> kStatuses[] = {
    {0x11, "デバイス選択待ち"},
    {0x12, "クロックモード選択待ち"},
    {0x13, "ビットレート選択待ち"},
    {0x1F, "書き込み消去ホストコマンド待ち状態への遷移待ち（ビットレート選択完了）"},
    {0x31, "ユーザ領域の消去中/ユーザブート領域の消去中"},
    {0x3F, "書き込み消去ホストコマンド待ち"},
    {0x4F, "書き込みデータ受信待ち"},
    {0x5F, "消去ブロック指定待ち"},
};

template <size_t N>
const char* Lookup(const std::pair<uint8_t, const char*> (&table)[N], uint8_t code) {
    // The first match wins. The result points to a string literal, so callers neither free nor
    // copy it.
    for (const auto& [value, text] : table)
        if (value == code)
            return text;
    return "????";
}

// Replies end with their checksum; the printed fields lie before it.
size_t DataEnd(size_t length) {
    // An empty reply must stay at 0: size_t is unsigned, so subtracting would wrap to a huge bound
    // and defeat the range checks.
    return length > 0 ? length - 1 : 0;
}

} // namespace

const char* BootErrorText(uint8_t code) {
    return Lookup(kErrors, code);
}
const char* BootStatusText(uint8_t code) {
    return Lookup(kStatuses, code);
}

std::vector<std::string> SupportedDeviceLines(const uint8_t* reply, size_t length) {
    std::vector<std::string> lines;
    length = DataEnd(length);
    if (length < 3)
        return lines;
    lines.push_back("デバイス数: " + std::to_string(reply[2]));
    size_t at = 3;
    // At most two records are listed, whatever number reply[2] gives.
    for (int record = 0; record < 2; ++record) {
        // A record is its count byte, then count characters (code and name).
        if (at >= length)
            break;
        size_t count = reply[at];
        // The first four characters are the code, so a smaller count would make count - 4 wrap
        // around. A count of 10 needs 11 bytes from at and leaves a six-character name.
        if (count < 4 || at + 1 + count > length)
            break;
        const char* text = reinterpret_cast<const char*>(reply + at + 1);
        lines.push_back("文字数: " + std::to_string(count));
        lines.push_back("デバイスコード: " + std::string(text, 4));
        lines.push_back("品名: " + std::string(text + 4, count - 4));
        at += 1 + count;
    }
    return lines;
}

std::vector<std::string> RatioLines(const uint8_t* reply, size_t length) {
    std::vector<std::string> lines;
    length = DataEnd(length);
    if (length < 3)
        return lines;
    lines.push_back("クロック数: " + std::to_string(reply[2]));
    size_t at = 3;
    for (int clock = 0; clock < reply[2]; ++clock) {
        if (at >= length)
            break;
        size_t ratios = reply[at];
        // Zero ratios pass this test: the clock prints its count line and at moves on by one byte.
        if (at + 1 + ratios > length)
            break;
        lines.push_back("逓倍比種類: " + std::to_string(ratios));
        for (size_t i = 0; i < ratios; ++i)
            lines.push_back("逓倍比: " + std::to_string(reply[at + 1 + i]));
        at += 1 + ratios;
    }
    return lines;
}

std::vector<std::string> FrequencyLines(const uint8_t* reply, size_t length) {
    std::vector<std::string> lines;
    size_t end = DataEnd(length);
    if (end < 3)
        return lines;
    lines.push_back("クロック数: " + std::to_string(reply[2]));
    // Each value is in units of 0.01 MHz, shown from single precision.
    auto megahertz = [reply](size_t at) {
        // High byte first: 0x04 0xE2 is 1250, giving 12.5 and the text 12.50MHz, while 50 prints
        // as .50MHz.
        float value = static_cast<float>((reply[at] << 8) | reply[at + 1]) / 100.0f;
        return FormatPlainTwoDecimals(static_cast<long double>(value)) + "MHz";
    };
    for (size_t clock = 0, at = 3; clock < reply[2] && at + 4 <= end; ++clock, at += 4) {
        lines.push_back("最小周波数: " + megahertz(at));
        lines.push_back("最大周波数: " + megahertz(at + 2));
    }
    return lines;
}

std::vector<std::string> AreaLines(const uint8_t* reply, size_t length, size_t countOffset) {
    std::vector<std::string> lines;
    length = DataEnd(length);
    if (length <= countOffset)
        return lines;
    lines.push_back("領域数: " + std::to_string(reply[countOffset]));
    size_t at = countOffset + 1;
    // With countOffset 2 and one area, the addresses fill bytes 3 to 10 and the checksum is byte
    // 11, so a length of 12 shrinks to 11 and at + 8 just fits.
    for (int area = 1; area <= reply[countOffset] && at + 8 <= length; ++area, at += 8) {
        lines.push_back(std::to_string(area) + "--------------------------");
        lines.push_back("領域先頭アドレス: 0x" + HexDigits(BigEndian32(reply + at), 8));
        lines.push_back("領域最終アドレス: 0x" + HexDigits(BigEndian32(reply + at + 4), 8));
    }
    return lines;
}
