#include "platform/TextEncoding.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>

namespace {

// The length of the UTF-8 sequence that starts with lead (1 for a stray byte).
size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

} // namespace

std::string Utf8ToCp932(const std::string& utf8, size_t& replaced) {
    replaced = 0;
    iconv_t converter = ::iconv_open("CP932", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        // No converter at all: the ASCII stays, everything else is replaced.
        std::string ascii;
        for (size_t i = 0; i < utf8.size();) {
            const auto lead = static_cast<unsigned char>(utf8[i]);
            if (lead < 0x80) {
                ascii += utf8[i++];
            } else {
                ascii += '?';
                ++replaced;
                i += SequenceLength(lead);
            }
        }
        return ascii;
    }
    std::string out;
    out.reserve(utf8.size());
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char buffer[4096];
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        const size_t result = ::iconv(converter, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        if (result != static_cast<size_t>(-1) || errno == E2BIG)
            continue;
        // A character the code page lacks, or a broken sequence: one "?" for it.
        const size_t skip = std::min(inLeft, SequenceLength(static_cast<unsigned char>(*in)));
        in += skip;
        inLeft -= skip;
        out += '?';
        ++replaced;
    }
    ::iconv_close(converter);
    return out;
}
