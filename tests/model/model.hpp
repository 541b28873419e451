// A naive model of what zelvohash prints, written from the description of the
// methods and digested by OpenSSL: the one oracle that the tests and fuzzers
// share. It cuts windows out of the whole file in memory, never streams.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace model {

inline constexpr std::string_view snes_exts[] = {"smc", "fig", "sfc", "gd3",
                                                 "gd7", "dx2", "bsx", "swc"};
inline constexpr std::string_view genesis_exts[] = {"mdx", "md",  "smd", "gen", "bin",
                                                    "cue", "iso", "sms", "gg",  "sg"};
inline constexpr std::string_view lynx_exts[] = {"lnx"};
inline constexpr uint64_t MiB = 1 << 20;
inline constexpr uint64_t bank = 16384;

inline std::string hex(std::span<const uint8_t> digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (const uint8_t b : digest) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// OpenSSL's MD5, fed in any pieces.
class Md5 {
  public:
    Md5() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
            abort();
        }
    }
    ~Md5() { EVP_MD_CTX_free(ctx_); }
    Md5(const Md5 &) = delete;
    Md5 &operator=(const Md5 &) = delete;
    void update(std::span<const uint8_t> bytes) {
        EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
    }
    void fill(uint64_t count, uint8_t value) {
        static thread_local std::vector<uint8_t> run;
        run.assign(1 << 16, value);
        while (count != 0) {
            const uint64_t n = std::min<uint64_t>(count, run.size());
            EVP_DigestUpdate(ctx_, run.data(), n);
            count -= n;
        }
    }
    std::string hex() {  // finishes the digest
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, digest, &len);
        return model::hex({digest, len});
    }

  private:
    EVP_MD_CTX *ctx_;
};

// One method's stream: the file's bytes [begin, end), then `fill` up to pad_to
// stream bytes.
struct Stream {
    std::string label;
    uint64_t begin, end, pad_to;
    uint8_t fill;
};

inline uint32_t djb2(std::string_view s) {
    uint32_t h = 5381;
    for (const char c : s) {
        h = h * 33 + static_cast<uint8_t>(c);
    }
    return h;
}

// Whether a "|"-separated candidate of the name's extension hashes like a listed extension.
inline bool selects(std::string_view name, std::span<const std::string_view> list) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    std::string_view rest = name.substr(dot + 1);
    for (;;) {
        const size_t bar = rest.find('|');
        const std::string_view candidate = rest.substr(0, bar);
        for (const std::string_view e : list) {
            if (djb2(candidate) == djb2(e)) {
                return true;
            }
        }
        if (bar == std::string_view::npos) {
            return false;
        }
        rest = rest.substr(bar + 1);
    }
}

// The stream that one method hashes for a file of `size` bytes whose first
// bytes are `head` (16 of them, or the whole file when it is shorter), or
// none when the method gives no line, whatever the file's name.
inline std::optional<Stream> method_stream(const std::string &label, uint64_t size,
                                           std::span<const uint8_t> head) {
    if (label == "SNES" || label == "Genesis" || label == "plain MD5") {
        const uint64_t target = label == "SNES" ? 8 * MiB : label == "Genesis" ? 6 * MiB : 0;
        return size == 0 ? std::nullopt : std::optional<Stream>({label, 0, size, target, 0});
    }
    if (label == "Lynx") {
        return size <= 64 ? std::nullopt
                          : std::optional<Stream>({label, 64, std::min<uint64_t>(size, 576), 0, 0});
    }
    if (size < 16 || head.size() < 16 || std::memcmp(head.data(), "NES\x1a", 4) != 0) {
        return std::nullopt;
    }
    uint32_t banks = 1;
    while (banks < head[4]) {
        banks *= 2;
    }
    if (head[4] == 0) {
        banks = 256;
    }
    const unsigned mapper = (head[7] >> 4) * 16u + (head[6] >> 4);
    if (mapper == 53 || mapper == 198 || mapper == 228) {
        banks = head[4];
    }
    const uint64_t begin = std::min<uint64_t>((head[6] & 4) != 0 ? 32 : 16, size);
    const uint64_t length = banks * bank;
    // Zero banks: the rest of the file, no fill.
    const uint64_t end = length == 0 ? size : std::min(size, begin + length);
    return Stream{label, begin, end, length, 0xff};
}

// The streams that zelvohash hashes for a file named `name`, in the order of its lines.
inline std::vector<Stream> streams(std::string_view name, uint64_t size,
                                   std::span<const uint8_t> head) {
    std::vector<Stream> out;
    const auto add = [&](const char *label) {
        if (auto s = method_stream(label, size, head)) {
            out.push_back(*s);
        }
    };
    if (selects(name, snes_exts)) {
        add("SNES");
    }
    if (selects(name, genesis_exts)) {
        add("Genesis");
    }
    if (selects(name, lynx_exts)) {
        add("Lynx");
    }
    add("NES");
    add("plain MD5");
    return out;
}

inline std::string digest(const Stream &s, std::span<const uint8_t> file) {
    Md5 md5;
    md5.update(file.subspan(s.begin, s.end - s.begin));
    const uint64_t n = s.end - s.begin;
    if (n < s.pad_to) {
        md5.fill(s.pad_to - n, s.fill);
    }
    return md5.hex();
}

// zelvohash's standard output for this file under this name, line by line.
inline std::vector<std::string> lines(std::string_view name, std::span<const uint8_t> file) {
    std::vector<std::string> out;
    for (const Stream &s :
         streams(name, file.size(), file.first(std::min<size_t>(16, file.size())))) {
        out.push_back(s.label + ": " + digest(s, file) + "\n");
    }
    return out;
}

inline std::string report(std::string_view name, std::span<const uint8_t> file) {
    std::string out;
    for (const std::string &line : lines(name, file)) {
        out += line;
    }
    return out;
}

}  // namespace model
