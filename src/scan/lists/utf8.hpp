// Where names meet formats that hold text only (JSON, XML, CSV), each byte
// that is no part of a UTF-8 character must be written some other way.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelvo::scan {

// The length of the well-formed UTF-8 sequence of a character beyond ASCII
// starting at `at` (no surrogates, nothing past U+10FFFF, no overlong
// form), or 0 when none does.
inline size_t utf8_length(std::string_view s, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = byte(at);
    size_t n = 0;
    // The bounds of the second byte.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (at + n > s.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (size_t i = 2; i < n; i++) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
            return 0;
        }
    }
    return n;
}

}  // namespace zelvo::scan
