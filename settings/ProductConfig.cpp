/*
 * Reads the product configuration, an INI-like text with one section of interest, and keeps for
 * each key its secret, whether it is valid and the message for the user. LoadFile reads the file
 * and hands the text to Parse, which first marks every key as missing and then lets Accept replace
 * that entry for each matching line. Value gives out a secret only for a valid key, while Problems
 * gathers the messages of the others.
 */
#include "settings/ProductConfig.h"

#include "paths/Utf8Paths.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    // Assigning an object to itself would otherwise wipe the very bytes to be copied.
    if (this != &other) {
        // Wiped before the copy, because the vector may free its old storage while growing and
        // would leave the old secret in it.
        Wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

void SecretBytes::Wipe() {
    // Writes through a volatile pointer must be carried out; plain ones could be dropped as dead
    // stores just before the clear. The loop needs the old size, so the clear comes last.
    volatile uint8_t* p = bytes_.data();
    for (size_t i = 0; i < bytes_.size(); ++i)
        p[i] = 0;
    bytes_.clear();
}

namespace {

// Parsing, Complete and Problems all walk this list, so a new key must be added here as well as in
// KeyName. Its order is the order of the messages.
constexpr ProductConfiguration::Key kKeys[] = {
    ProductConfiguration::Key::ProgramModeAccessCode,
    ProductConfiguration::Key::IdCodeA,
    ProductConfiguration::Key::IdCodeB,
};

// The result is a view into the caller's text and lives no longer than that text. Dropping '\r'
// lets files with CRLF line ends parse the same way.
std::string_view Trim(std::string_view s) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    // tolower needs the cast, since a negative char is outside its domain.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool IsPrintableAscii(std::string_view s) {
    // Bytes from 0x80 up fail whether char is signed (below 0x20) or unsigned (above 0x7E).
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

bool IsDigits(std::string_view s) {
    // True for an empty text too; Accept rules that out by length.
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

const char* ProductConfiguration::KeyName(Key key) {
    switch (key) {
    case Key::ProgramModeAccessCode:
        return "ProgramModeAccessCode";
    case Key::IdCodeA:
        return "IdCodeA";
    case Key::IdCodeB:
        return "IdCodeB";
    }
    return "";
}

ProductConfiguration ProductConfiguration::LoadFile(const std::string& path) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    if (!in) {
        ProductConfiguration config;
        for (Key key : kKeys)
            config.At(key).problem = "製品設定ファイル " + path + " が読めません。";
        return config;
    }
    std::ostringstream text;
    text << in.rdbuf();
    ProductConfiguration config = Parse(text.str(), path);
#ifndef _WIN32
    struct stat info {};
    // Any group or other permission bit gives the warning: mode 0640 does, 0600 does not. The
    // configuration stays usable either way.
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        config.warning_ =
            "製品設定ファイル " + path +
            " は他のユーザーも読めます。所有者だけが読めるようにしてください（chmod 600）。";
#endif
    return config;
}

ProductConfiguration ProductConfiguration::Parse(std::string_view text,
                                                 const std::string& sourceName) {
    ProductConfiguration config;
    // Each key starts as missing; only a line that names it in the right section changes that.
    for (Key key : kKeys)
        config.At(key).problem = "製品設定 " + sourceName + " の [" + kSection + "] に " +
                                 KeyName(key) + " がありません。";
    bool inSection = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = Trim(text.substr(0, end));
        // The line is removed before any continue below, or a skipped line would repeat forever. A
        // last line without '\n' takes all that is left.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // A lone "[" fails the first test, so size() - 2 cannot wrap around. Any other
            // section's header ends ours.
            inSection = line.back() == ']' &&
                        EqualsIgnoreCase(Trim(line.substr(1, line.size() - 2)), kSection);
            continue;
        }
        // Only the first '=' separates, so a value may contain more of them.
        size_t eq = line.find('=');
        if (!inSection || eq == std::string_view::npos)
            continue;
        std::string_view name = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        // Quotes keep leading or trailing blanks that belong to the value.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // When a key is repeated the last line wins, even if it is invalid and an earlier one was
        // good.
        for (Key key : kKeys)
            if (EqualsIgnoreCase(name, KeyName(key)))
                config.Accept(key, value, sourceName);
    }
    return config;
}

void ProductConfiguration::Accept(Key key, std::string_view raw, const std::string& sourceName) {
    Entry& entry = At(key);
    bool accessCode = key == Key::ProgramModeAccessCode;
    size_t wanted = accessCode ? 9 : 16;
    bool good = raw.size() == wanted && (accessCode ? IsDigits(raw) : IsPrintableAscii(raw));
    entry.valid = good;
    entry.value = good ? SecretBytes(raw) : SecretBytes();
    // The message names the source, the key and the expected form, but not the rejected value.
    entry.problem = good ? std::string()
                         : "製品設定 " + sourceName + " の " + KeyName(key) + " が不正です（" +
                               (accessCode ? "数字9桁" : "ASCII文字16桁") + "が必要です）。";
}

const SecretBytes* ProductConfiguration::Value(Key key) const {
    const Entry& entry = At(key);
    // The pointer leads into this object, so it must not outlive it. A null result means the key
    // is missing or invalid, and Problem says which.
    return entry.valid ? &entry.value : nullptr;
}

const std::string& ProductConfiguration::Problem(Key key) const {
    return At(key).problem;
}

bool ProductConfiguration::Complete() const {
    return std::all_of(std::begin(kKeys), std::end(kKeys),
                       [this](Key key) { return At(key).valid; });
}

std::string ProductConfiguration::Problems() const {
    // Comparing with the end of the text is enough, since a message shared by all keys comes up in
    // direct succession.
    std::string all;
    for (Key key : kKeys) {
        // An unreadable file gives every key the same message: say it once.
        if (At(key).valid || (!all.empty() && all.ends_with(At(key).problem)))
            continue;
        if (!all.empty())
            all += '\n';
        all += At(key).problem;
    }
    return all;
}
