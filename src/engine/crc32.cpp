#include "engine/crc32.hpp"

#include <zlib.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/cpu.hpp"
#include "engine/crc32_kernels.hpp"

namespace zelvo::engine {

namespace crc32_kernels {

uint32_t portable(uint32_t crc, const uint8_t *p, size_t n) {
    // zlib answers a null pointer with its start value, 0, whatever the CRC
    // so far: an empty span would lose it.
    return n == 0 ? crc : static_cast<uint32_t>(crc32_z(crc, p, n));
}

bool has_pclmul() { return cpu().pclmul; }

bool has_vpclmul() { return cpu().vpclmul; }

}  // namespace crc32_kernels

namespace {

enum class Level { portable, pclmul, vpclmul };

struct Choice {
    Level level = Level::portable;
    const char *error = nullptr;  // ZELVOHASH_CRC32 names what cannot run here
};

// The best kernel here, or the one ZELVOHASH_CRC32 names (portable, pclmul or
// vpclmul), so that tests run each on a processor that has them all.
const Choice &choice() {
    static const Choice chosen = [] {
        Choice c;
        c.level = crc32_kernels::has_vpclmul()  ? Level::vpclmul
                  : crc32_kernels::has_pclmul() ? Level::pclmul
                                                : Level::portable;
        const char *name = std::getenv("ZELVOHASH_CRC32");
        if (name == nullptr || *name == '\0') {
            return c;
        }
        const std::string_view n = name;
        if (n == "portable") {
            c.level = Level::portable;
        } else if (n == "pclmul") {
            c.level = Level::pclmul;
            c.error = crc32_kernels::has_pclmul() ? nullptr
                                                  : "this processor lacks PCLMULQDQ (and SSE4.1)";
        } else if (n == "vpclmul") {
            c.error = crc32_kernels::has_vpclmul()
                          ? nullptr
                          : "this processor lacks VPCLMULQDQ (and AVX-512 F)";
        } else {
            c.error = "unknown CRC-32 kernel (portable, pclmul, vpclmul)";
        }
        if (c.error != nullptr) {
            c.level = Level::portable;
        }
        return c;
    }();
    return chosen;
}

}  // namespace

bool crc32_choice_valid(std::string &error) {
    if (choice().error == nullptr) {
        return true;
    }
    error =
        std::string("ZELVOHASH_CRC32=") + std::getenv("ZELVOHASH_CRC32") + ": " + choice().error;
    return false;
}

uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
    // Each kernel from the length where it first measures faster than the
    // one below it (bench/crc32_bench): 256 bytes and 64.
#if defined(__x86_64__)
    const Level level = choice().level;
    if (bytes.size() >= 256 && level == Level::vpclmul) {
        return crc32_kernels::vpclmul(crc, bytes.data(), bytes.size());
    }
    if (bytes.size() >= 64 && level >= Level::pclmul) {
        return crc32_kernels::pclmul(crc, bytes.data(), bytes.size());
    }
#endif
    return crc32_kernels::portable(crc, bytes.data(), bytes.size());
}

}  // namespace zelvo::engine
