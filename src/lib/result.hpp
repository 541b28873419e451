// How every call of the C interface fills its result: the lines, or a code
// and its message with no line.
#pragma once

#include <cstdio>
#include <cstring>

#include "engine/file.hpp"
#include "engine/image.hpp"
#include "zelvohash.h"

namespace zelvo::lib {

inline constexpr const char *out_of_memory = "out of memory";

inline int fail(zelvohash_result *out, int code, const char *why, const char *what = nullptr) {
    out->count = 0;
    if (what != nullptr) {
        (void)snprintf(out->error, sizeof out->error, "%s: %s", what, why);
    } else {
        (void)snprintf(out->error, sizeof out->error, "%s", why);
    }
    return code;
}

// The code of a file that gave no lines for `why`.
inline int code_of(const engine::Failure &why) {
    return why.kind == engine::Failure::Kind::changed ? ZELVOHASH_ECHANGED : ZELVOHASH_EIO;
}

inline int give(const engine::Image &image, zelvohash_result *out) {
    const engine::Lines lines = image.lines();
    out->count = lines.count;
    for (size_t i = 0; i < lines.count; i++) {
        zelvohash_line &line = out->lines[i];
        line.label = lines.line[i].label;
        std::memcpy(line.digest, lines.line[i].digest.data(), sizeof line.digest);
        std::memcpy(line.hex, lines.line[i].hex.data(), sizeof line.hex);
    }
    out->error[0] = '\0';
    return ZELVOHASH_OK;
}

}  // namespace zelvo::lib
