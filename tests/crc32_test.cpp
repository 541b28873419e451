// Every CRC-32 kernel this processor runs, and the dispatch over them, against
// zlib's crc32_z over the whole buffer.
#include "engine/crc32.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "engine/crc32_kernels.hpp"
#include "support.hpp"

namespace {

namespace kernels = zelvo::engine::crc32_kernels;

struct Crc32Kernel {
    const char *name;
    uint32_t (*run)(uint32_t crc, const uint8_t *p, size_t n);
    bool (*present)();
};

void PrintTo(const Crc32Kernel &kernel, std::ostream *os) { *os << kernel.name; }

uint32_t dispatched(uint32_t crc, const uint8_t *p, size_t n) {
    return zelvo::engine::crc32_update(crc, {p, n});
}
bool always() { return true; }

const Crc32Kernel all_kernels[] = {
    {"portable", kernels::portable, always},
#if defined(__x86_64__)
    {"pclmul", kernels::pclmul, kernels::has_pclmul},
    {"vpclmul", kernels::vpclmul, kernels::has_vpclmul},
#endif
    {"dispatched", dispatched, always},
};

uint32_t zlib_crc(uint32_t crc, const uint8_t *p, size_t n) {
    return static_cast<uint32_t>(crc32_z(crc, p, n));
}

class Crc32 : public testing::TestWithParam<Crc32Kernel> {
  protected:
    void SetUp() override {
        if (!GetParam().present()) {
            GTEST_SKIP() << GetParam().name << ": not on this processor";
        }
    }
};

// Every length through a few rounds of the widest kernel's 256 bytes, so that
// each loop of each kernel runs from zero to several times before the tail,
// and large ones; each from every alignment and from a zero and a non-zero
// CRC. Each case's bytes end where their allocation does, so that a read past
// them is a fault under AddressSanitizer, not luck.
TEST_P(Crc32, EqualsZlibAtEveryLengthAndAlignment) {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 1100; n++) {
        lengths.push_back(n);
    }
    lengths.insert(lengths.end(), {size_t{64} << 10, (size_t{1} << 20) + 7});
    const Bytes data = random_bytes(lengths.back() + 16, 26);
    std::vector<std::string> wrong;
    for (const size_t n : lengths) {
        for (size_t align = 0; align < 16; align++) {
            const Bytes bytes(data.begin(), data.begin() + static_cast<ptrdiff_t>(align + n));
            for (const uint32_t crc : {0U, 0x9e3779b9U}) {
                const uint32_t got = GetParam().run(crc, bytes.data() + align, n);
                const uint32_t want = zlib_crc(crc, data.data() + align, n);
                if (got != want && wrong.size() < 10) {
                    wrong.push_back(std::to_string(n) + " bytes at " + std::to_string(align) +
                                    " from " + std::to_string(crc));
                }
            }
        }
    }
    EXPECT_EQ(wrong, std::vector<std::string>{});
}

// No bytes add nothing, wherever they are: zlib itself answers a null
// pointer with its start value, which would drop the CRC so far.
TEST_P(Crc32, NoBytesLeaveTheCrc) {
    const uint8_t byte = 0;
    for (const uint8_t *p : {static_cast<const uint8_t *>(nullptr), &byte}) {
        EXPECT_EQ(GetParam().run(0x9e3779b9U, p, 0), 0x9e3779b9U);
    }
}

// The bytes cut at random places, small pieces and large mixed, and the CRC
// carried from call to call: one value for every split.
TEST_P(Crc32, ChainedOverRandomSplits) {
    const Bytes data = random_bytes((size_t{1} << 20) + 7 + 15, 27);
    std::mt19937 rng(28);
    for (int round = 0; round < 40; round++) {
        const size_t start = rng() % 16;
        const uint8_t *p = data.data() + start;
        const size_t n = data.size() - start - rng() % 16;
        const size_t largest = round % 2 == 0 ? 600 : 200000;
        uint32_t crc = 0;
        for (size_t at = 0; at < n;) {
            const size_t piece = std::min<size_t>(n - at, rng() % (largest + 1));
            crc = GetParam().run(crc, p + at, piece);
            at += piece;
        }
        EXPECT_EQ(crc, zlib_crc(0, p, n)) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Crc32, testing::ValuesIn(all_kernels),
                         [](const testing::TestParamInfo<Crc32Kernel> &kernel) {
                             return std::string(kernel.param.name);
                         });

// A processor with the instructions gets the folding kernel: a check that
// never says yes would leave every CRC on zlib's slower path, unseen.
TEST(Crc32Dispatch, OffersWhatTheProcessorHas) {
    const bool pclmul = cpu_has("pclmulqdq") && cpu_has("sse4_1");
    EXPECT_EQ(kernels::has_pclmul(), pclmul);
    EXPECT_EQ(kernels::has_vpclmul(), pclmul && cpu_has("vpclmulqdq") && cpu_has("avx512f"));
}

}  // namespace
