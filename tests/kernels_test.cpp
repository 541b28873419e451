/*
 * Checks the MD5 kernels, which advance several chains side by side, against one-block-at-a-time
 * MD5 code and a reference digest, then checks how a kernel is chosen. The parameterised fixture
 * finds a kernel by name and skips where it is not available; its tests fill a LaneState, call
 * compress and compare the chaining words or finished digests lane by lane. The other tests look
 * kernels up by name and through an environment variable, and expect exact pointers and error
 * texts. That variable belongs to the whole process, so a guard object restores it.
 */
#include "engine/kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>

#include "core/md5.hpp"
#include "support.hpp"

namespace {

using zelvo::engine::Kernel;
using zelvo::engine::LaneState;
using zelvo::engine::max_lanes;

const Kernel *kernel_named(const std::string &name, std::string &why) {
    return zelvo::engine::find_kernel(name, why);
}

class Lanes : public testing::TestWithParam<std::string> {
  protected:
    // A skip in SetUp keeps the test body from running, so the bodies use kernel_ without a null
    // check.
    void SetUp() override {
        std::string why;
        kernel_ = kernel_named(GetParam(), why);
        if (kernel_ == nullptr) {
            GTEST_SKIP() << GetParam() << ": " << why;
        }
    }
    const Kernel *kernel_ = nullptr;
};

// Lanes with their own data beside lanes that repeat one block, from random
// chaining words, each lane checked against the scalar digest; lanes above the
// kernel's width are neither read (null) nor written.
TEST_P(Lanes, EachLaneIsItsOwnChain) {
    // Zero blocks must leave the chaining words as they were. The masks mix both kinds of lane:
    // 0x8421 has bits 0, 5, 10 and 15 set, so a kernel of width 8 repeats a block in lanes 0 and 5
    // only.
    const struct {
        size_t blocks;
        uint32_t fill_lanes;  // bit i: lane i repeats one block
    } cases[] = {
        {0, 0x0000},  {1, 0x0000},  {1, 0xffff},    {2, 0x5555},    {3, 0xaaaa},
        {17, 0x0f0f}, {17, 0xfffe}, {3000, 0x8421}, {3000, 0x0001},
    };
    // The fixed seed gives the same words and data on every run.
    std::mt19937 rng(1321);
    const auto word = [&rng] { return static_cast<uint32_t>(rng()); };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.blocks << " blocks, fill lanes 0x" << std::hex << c.fill_lanes);
        std::vector<Bytes> data(kernel_->width);
        // Entries from the kernel's width upward stay null, so a kernel that reads one of those
        // lanes is likely to crash here.
        const uint8_t *src[max_lanes] = {};
        size_t step[max_lanes] = {};
        LaneState state;
        for (size_t lane = 0; lane < max_lanes; lane++) {
            state.a[lane] = word();
            state.b[lane] = word();
            state.c[lane] = word();
            state.d[lane] = word();
        }
        // compress works on state in place, so the starting words are kept for the comparison.
        const LaneState before = state;
        for (size_t lane = 0; lane < kernel_->width; lane++) {
            const bool fill = (c.fill_lanes >> lane & 1) != 0;
            // A step of 0 keeps the source pointer on the same 64 bytes for every block; 64 moves
            // it to the next one. A fill lane therefore owns just one block, even when c.blocks is
            // 3000, and stepping through it would run off its buffer.
            step[lane] = fill ? 0 : 64;
            // Starting lane bytes into the buffer leaves most lanes unaligned.
            const size_t blocks = fill ? 1 : std::max<size_t>(c.blocks, 1);
            data[lane] = random_bytes(lane + 64 * blocks, word());
            src[lane] = data[lane].data() + lane;
        }

        kernel_->compress(state, src, step, c.blocks);

        // The loop covers all lanes, not just the kernel's. A lane at or above the width gets no
        // block in the reference context, so its expected words are the starting ones.
        for (size_t lane = 0; lane < max_lanes; lane++) {
            md5_context ctx{};
            ctx.a = before.a[lane];
            ctx.b = before.b[lane];
            ctx.c = before.c[lane];
            ctx.d = before.d[lane];
            if (lane < kernel_->width) {
                for (size_t k = 0; k < c.blocks; k++) {
                    // The reference follows the same step, one block per call: with step 0 each k
                    // reads the same address, with step 64 block k starts at byte 64 * k.
                    MD5_Blocks(&ctx, src[lane] + k * step[lane], 1);
                }
            }
            EXPECT_EQ(state.a[lane], ctx.a) << "lane " << lane;
            EXPECT_EQ(state.b[lane], ctx.b) << "lane " << lane;
            EXPECT_EQ(state.c[lane], ctx.c) << "lane " << lane;
            EXPECT_EQ(state.d[lane], ctx.d) << "lane " << lane;
        }
    }
}

// Whole messages: their whole blocks through the lanes, over several calls,
// then the tail and padding on a context that carries each lane's chain.
TEST_P(Lanes, MessagesDigestAsOpenSsl) {
    // 55 bytes are the most whose padding fits in the same block, as 55 + 1 + 8 = 64; 56 need a
    // second one. 63, 64 and 65 lie around a block's end, and 3 MiB + 5 gives 49152 whole blocks,
    // hence 50 calls, the last with 152 blocks.
    constexpr size_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 4096 + 7, 3 * model::MiB + 5};
    constexpr size_t blocks_per_call = 1000;
    const size_t width = kernel_->width;
    // The lanes share one pool, each starting 7 bytes after the one before, so their messages
    // differ though they overlap. The extra 7 * max_lanes bytes keep the last lane's longest
    // message inside the pool.
    const Bytes pool = random_bytes(3 * model::MiB + 5 + 7 * max_lanes, 64);
    for (const size_t length : lengths) {
        SCOPED_TRACE("length " + std::to_string(length));
        LaneState state;
        const uint8_t *message[max_lanes] = {};
        const size_t step[max_lanes] = {64, 64, 64, 64, 64, 64, 64, 64,
                                        64, 64, 64, 64, 64, 64, 64, 64};
        for (size_t lane = 0; lane < width; lane++) {
            md5_context ctx;
            MD5_Init(&ctx);
            state.a[lane] = ctx.a;
            state.b[lane] = ctx.b;
            state.c[lane] = ctx.c;
            state.d[lane] = ctx.d;
            message[lane] = pool.data() + 7 * lane;
        }
        const size_t whole = length / 64;
        // state is carried from one call to the next, so a kernel must leave complete chaining
        // words behind after each. For lengths under 64 the loop does not run and the tail code
        // does everything.
        for (size_t done = 0; done < whole; done += blocks_per_call) {
            const uint8_t *src[max_lanes] = {};
            for (size_t lane = 0; lane < width; lane++) {
                src[lane] = message[lane] + 64 * done;
            }
            kernel_->compress(state, src, step, std::min(blocks_per_call, whole - done));
        }
        for (size_t lane = 0; lane < width; lane++) {
            md5_context ctx;
            MD5_Init(&ctx);
            ctx.a = state.a[lane];
            ctx.b = state.b[lane];
            ctx.c = state.c[lane];
            ctx.d = state.d[lane];
            // The lanes hand over chaining words but no byte count. MD5 padding ends with the
            // message length, so the context has to be told of the 64 * whole bytes it never saw.
            MD5_Account(&ctx, 64 * whole);
            MD5_Update(&ctx, message[lane] + 64 * whole, length % 64);
            uint8_t digest[16];
            MD5_Final(digest, &ctx);
            EXPECT_EQ(model::hex(digest), oracle_md5({message[lane], length})) << "lane " << lane;
        }
    }
}

// The kernel's name becomes the test's suffix, which googletest limits to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Kernels, Lanes, testing::Values("scalar", "avx2", "avx512"),
                         [](const testing::TestParamInfo<std::string> &p) { return p.param; });

// The test's own view of the processor, which the kernel lookup is checked against. An unknown
// name gives false.
bool processor_runs(const std::string &name) {
    if (name == "avx2") {
        return cpu_has("avx2");
    }
    if (name == "avx512") {
        return cpu_has("avx512f") && cpu_has("avx512vl");
    }
    return name == "scalar";
}

TEST(KernelChoice, ByName) {
    const struct {
        std::string name;
        size_t width;
        std::string lacking;
    } known[] = {
        {"scalar", 1, ""},
        {"avx2", 8, "this processor lacks AVX2"},
        {"avx512", 16, "this processor lacks AVX-512 (F and VL)"},
    };
    // Filled in the order of known, narrowest first. The scalar row applies on every processor, so
    // past the loop's assertions the list has a first and a last entry: the scalar kernel and the
    // best one.
    std::vector<const Kernel *> expected;
    for (const auto &k : known) {
        SCOPED_TRACE(k.name);
        std::string error;
        const Kernel *kernel = kernel_named(k.name, error);
        if (processor_runs(k.name)) {
            ASSERT_NE(kernel, nullptr) << error;
            EXPECT_EQ(kernel->name, k.name);
            EXPECT_EQ(kernel->width, k.width);
            expected.push_back(kernel);
        } else {
            EXPECT_EQ(kernel, nullptr);
            EXPECT_EQ(error, k.lacking);
        }
    }
    const auto available = zelvo::engine::available_kernels();
    EXPECT_EQ(std::vector<const Kernel *>(available.begin(), available.end()), expected);
    EXPECT_EQ(&zelvo::engine::scalar_kernel(), expected.front());
    EXPECT_EQ(&zelvo::engine::best_kernel(), expected.back());

    // Names must match exactly: other case, a trailing space or a newline makes a name unknown,
    // and the message quotes it unchanged.
    for (const std::string unknown : {"", "AVX2", "sse", "avx512 ", "scalar\n"}) {
        std::string error;
        EXPECT_EQ(kernel_named(unknown, error), nullptr);
        EXPECT_EQ(error, "unknown kernel '" + unknown + "' (scalar, avx2, avx512)");
    }
}

// Puts ZELVOHASH_KERNEL back as it was when the test ends.
class KernelVariable {
  public:
    KernelVariable() {
        // The value is copied at once, since a later setenv may invalidate the pointer that getenv
        // returned.
        if (const char *v = std::getenv(name)) {
            saved_ = v;
        }
    }
    ~KernelVariable() {
        // An empty optional means the variable was unset, which differs from set but empty, so it
        // is removed again and not set to "".
        if (saved_) {
            setenv(name, saved_->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    KernelVariable(const KernelVariable &) = delete;
    KernelVariable &operator=(const KernelVariable &) = delete;
    static constexpr const char *name = "ZELVOHASH_KERNEL";

  private:
    std::optional<std::string> saved_;
};

TEST(KernelChoice, FromEnvironment) {
    // Declared before the first setenv, so its destructor restores the variable on every way out
    // of the test.
    const KernelVariable restore;
    const Kernel *best = &zelvo::engine::best_kernel();
    const Kernel *scalar = &zelvo::engine::scalar_kernel();
    struct Case {
        std::optional<std::string> value;  // nullopt: unset
        const Kernel *kernel;
        std::string error;
    };
    // An empty value counts as unset and picks the best kernel. A name that cannot be used gives
    // null with the variable's setting in front of the reason, and no fallback to another kernel.
    std::vector<Case> cases = {
        {std::nullopt, best, ""},
        {"", best, ""},
        {"scalar", scalar, ""},
        {"bogus", nullptr, "ZELVOHASH_KERNEL=bogus: unknown kernel 'bogus' (scalar, avx2, avx512)"},
    };
    // Only where AVX-512 is lacking can its name be expected to fail.
    if (!processor_runs("avx512")) {
        cases.push_back({"avx512", nullptr,
                         "ZELVOHASH_KERNEL=avx512: this processor lacks AVX-512 (F and VL)"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        if (c.value) {
            setenv(KernelVariable::name, c.value->c_str(), 1);
        } else {
            unsetenv(KernelVariable::name);
        }
        std::string error;
        EXPECT_EQ(zelvo::engine::kernel_from_environment(error), c.kernel);
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
