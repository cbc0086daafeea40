/*
 * Converts the text to UTF-16 in one call and then to code page 932 one character at a time, since
 * the default-character flag tells that something was replaced but not how often.
 */
#include "platform/TextEncoding.h"

#include <windows.h>

#include <string>

std::string Utf8ToCp932(const std::string& utf8, size_t& replaced) {
    replaced = 0;
    if (utf8.empty())
        return {};
    const int wide =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(wide), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(),
                          wide);
    std::string out;
    out.reserve(utf8.size());
    // Character by character, so that each one the code page lacks is counted.
    for (size_t i = 0; i < text.size();) {
        // A high surrogate goes together with the unit after it: U+1F600 is D83D DE00, converted
        // as one character and counted as one replacement.
        const size_t length =
            (text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < text.size()) ? 2 : 1;
        char bytes[8];
        BOOL usedDefault = FALSE;
        const int got =
            ::WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, text.data() + i,
                                  static_cast<int>(length), bytes, sizeof bytes, "?", &usedDefault);
        if (got <= 0 || usedDefault) {
            out += '?';
            ++replaced;
        } else {
            out.append(bytes, static_cast<size_t>(got));
        }
        i += length;
    }
    return out;
}
