// Fuzzer-chosen bytes in a file under a fuzzer-chosen extension: every method
// must print exactly what a naive model of it gives (the whole file in memory,
// the window cut out, the fill appended, digested by OpenSSL).
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "hashers.hpp"
#include "oracle.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

std::string window(const Bytes &f, size_t begin, size_t end, uint64_t pad_to, uint8_t fill) {
    begin = begin < f.size() ? begin : f.size();
    end = end < f.size() ? end : f.size();
    const size_t n = end > begin ? end - begin : 0;
    return openssl_md5(f.data() + begin, n, n < pad_to ? pad_to - n : 0, fill);
}

std::string model_plain(const Bytes &f) { return f.empty() ? "" : window(f, 0, f.size(), 0, 0); }
std::string model_snes(const Bytes &f) {
    return f.empty() ? "" : window(f, 0, f.size(), 8 << 20, 0);
}
std::string model_genesis(const Bytes &f) {
    return f.empty() ? "" : window(f, 0, f.size(), 6 << 20, 0);
}
std::string model_lynx(const Bytes &f) { return f.size() <= 64 ? "" : window(f, 64, 576, 0, 0); }

std::string model_nes(const Bytes &f) {
    if (f.size() < 16 || std::memcmp(f.data(), "NES\x1a", 4) != 0) {
        return "";
    }
    uint32_t rounded = 1;
    while (rounded < f[4]) {
        rounded *= 2;
    }
    if (f[4] == 0) {
        rounded = 256;
    }
    const int mapper = (f[7] >> 4) * 16 + (f[6] >> 4);
    const uint32_t banks = mapper == 53 || mapper == 198 || mapper == 228 ? f[4] : rounded;
    const size_t begin = (f[6] & 4) != 0 ? 32 : 16;
    const uint64_t length = uint64_t{banks} * 16384;
    if (length == 0) {
        return window(f, begin, f.size(), 0, 0);
    }
    return window(f, begin, begin + length, length, 0xff);
}

// Whether one of the "|"-separated candidates of the extension is in the list.
bool names_one_of(const std::string &extension, std::initializer_list<std::string_view> list) {
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(extension.find('|', start), extension.size());
        const std::string_view candidate(extension.data() + start, end - start);
        for (const std::string_view e : list) {
            if (candidate == e) {
                return true;
            }
        }
        if (end == extension.size()) {
            return false;
        }
        start = end + 1;
    }
}

std::string text(const char *s) { return s == nullptr ? "" : s; }

const std::string &scratch() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/zelvohash-fuzz-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            abort();
        }
        return std::string(tmpl);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::string extension = input.ConsumeRandomLengthString(8);
    for (char &c : extension) {
        if (c == '/' || c == '\0') {
            c = '_';
        }
    }
    const Bytes file = input.ConsumeRemainingBytes<uint8_t>();
    const std::string path = scratch() + "/image." + extension;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(file.data(), 1, file.size(), f) != file.size() || fclose(f) != 0) {
        abort();
    }

    bool ok = text(zelvo_hash_generic(path.c_str())) == model_plain(file) &&
              text(zelvo_hash_lynx(path.c_str())) == model_lynx(file) &&
              text(zelvo_hash_nes(path.c_str())) == model_nes(file);
    // The padded methods hash 6 to 8 MiB per run; checking them on every input
    // would slow the fuzzer to a few runs a second, so they are checked where
    // the extension names them, as the program itself runs them.
    if (names_one_of(extension, {"smc", "fig", "sfc", "gd3", "gd7", "dx2", "bsx", "swc"})) {
        ok = ok && text(zelvo_hash_snes(path.c_str())) == model_snes(file);
    }
    if (names_one_of(extension,
                     {"mdx", "md", "smd", "gen", "bin", "cue", "iso", "sms", "gg", "sg"})) {
        ok = ok && text(zelvo_hash_genesis(path.c_str())) == model_genesis(file);
    }
    unlink(path.c_str());
    if (!ok) {
        __builtin_trap();
    }
    return 0;
}
