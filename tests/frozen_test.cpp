// A frozen table of whole outputs. Each input is generated from its seed by a
// small LCG; the expected output was computed once by tests/make_frozen.py, an
// oracle apart from the C++ model (its own reading of the rules, digested by
// OpenSSL through hashlib), so that neither the model nor the program can
// drift without this table noticing.
#include <gtest/gtest.h>

#include "support.hpp"

namespace {

struct Frozen {
    uint32_t seed;
    size_t size;
    const char *header;  // hex bytes written over the start
    const char *name;
    const char *output;
    const char *reason;
};

const Frozen frozen[] = {
    {1, 1, "", "game.sfc",
     "SNES: 862df697907966c9804a61d602f4330f\nplain MD5: f664908b48b07e34c3472a6243f37cbf\n",
     "one byte, padded with zeros to 8 MiB"},
    {2, 512, "", "game.smc",
     "SNES: 5680ecf106f5a11b178de58d3d10ac68\nplain MD5: d356ce85aad48596511b6c93f066808d\n",
     "a short SNES image"},
    {3, 8388608, "", "full.sfc",
     "SNES: 7798b4b8a3a58f5d57cba4b658a54517\nplain MD5: 7798b4b8a3a58f5d57cba4b658a54517\n",
     "exactly 8 MiB: hashed whole, no fill"},
    {4, 6291455, "", "edge.gen",
     "Genesis: 10b04e606eb64be68c7ab017e192863f\nplain MD5: 3da1c3f748d84535e503baba6c487b9d\n",
     "one zero byte short of 6 MiB"},
    {5, 4097, "", "game.bin",
     "Genesis: 555d40d39acd30728ffc8eb1d0ad2cae\nplain MD5: 0523ab86a14a4f0973b3908f3fb05990\n",
     "Genesis by a disc extension"},
    {6, 40000, "4e45531a02000000", "game.md",
     "Genesis: 2c6167ab36704d4bd3260f3c7c743349\nNES: d031e36c0bee10dd70d5aafab7238f22\nplain MD5: "
     "3a792c35288bc2750c1b2f377553f90a\n",
     "Genesis, NES and plain MD5 from one file"},
    {7, 100, "", "game.lnx",
     "Lynx: 3a924ff4b8075d34ba3502e5bd43f93a\nplain MD5: 73433c94d67eedfed31860636d559051\n",
     "Lynx: bytes 64 to 99"},
    {8, 64, "", "tiny.lnx", "plain MD5: 105af06ebcbd95b4d00ff850de150343\n",
     "64 bytes: no Lynx line"},
    {9, 1000, "", "game.lnx",
     "Lynx: 39ebe42eb253848408bd09dfe725d210\nplain MD5: e2403aa9fdf8e9f593f6e04802317732\n",
     "Lynx: 512 bytes from offset 64, the rest ignored"},
    {10, 5032, "4e45531a03000400", "game.nes",
     "NES: 9217d89751d73e512f7109751b76a10e\nplain MD5: c88284fc6fb3de48c73037ee1bdf7b10\n",
     "trainer: data from byte 32, 3 banks round to 4"},
    {11, 3000, "4e45531a000040e0", "zero.nes",
     "NES: ebb1fbed9c1f5727a56854bfe4a5fd27\nplain MD5: 081044c21eff134b74f38ad9d9f2e86b\n",
     "mapper 228, byte 4 = 0: the rest of the file, no fill"},
    {12, 200, "4e45531a00000000", "big.nes",
     "NES: 82340606facc425a906b0e7a533f531d\nplain MD5: 3fce21653155dd37020f9305b406ce4d\n",
     "byte 4 = 0 with mapper 0: 4 MiB of 0xFF fill"},
    {13, 50000, "4e45531a03005030", "m53.nes",
     "NES: 7a02261d5203eec4af5f8be703e02001\nplain MD5: 956950ea0f26a10a6336b3765442b7d3\n",
     "mapper 53 keeps 3 banks unrounded"},
    {14, 300, "", "game.gbu",
     "SNES: c3ae231bc9d33bf6db870854b887263a\nplain MD5: 8c0b1c18f5a4eff6b514b0ed64045f15\n",
     "gbu has the djb2 value of gd3: SNES"},
    {15, 300, "", "game.lnx|sfc",
     "SNES: 1dc3b7de72221778da80867f7a8c44b5\nLynx: 754cf6adb4764c0ed097b61723992f03\nplain MD5: "
     "b5f24fd3b4dadafddc92da386f30f489\n",
     "two candidates: SNES before Lynx, in row order"},
    {16, 300, "", "GAME.SFC", "plain MD5: a911b18bccd7740403aa5bf0d584ce48\n",
     "capitals match no table"},
    {17, 0, "", "empty.sfc", "", "an empty file prints nothing"},
    {18, 300, "", "roms.d/game", "plain MD5: c964ef5e314fff764f5ccefcdc7b80b4\n",
     "the last dot lies in a folder name"},
    {19, 15, "4e45531a01000000", "short.nes", "plain MD5: 0ba86289bd09faa3003a93aeef148f53\n",
     "15 bytes: no iNES header"},
};

Bytes generate(uint32_t seed, size_t size, std::string_view header) {
    Bytes out(size);
    uint32_t x = seed;
    for (uint8_t &b : out) {
        x = (x * 1103515245u + 12345u) & 0x7fffffffu;
        b = static_cast<uint8_t>(x >> 16);
    }
    for (size_t i = 0; 2 * i < header.size() && i < size; i++) {
        out[i] =
            static_cast<uint8_t>(std::stoul(std::string(header.substr(2 * i, 2)), nullptr, 16));
    }
    return out;
}

TEST(Frozen, OutputsAsTheOracleComputedThem) {
    TempDir dir;
    for (const Frozen &f : frozen) {
        SCOPED_TRACE(std::string(f.name) + ": " + f.reason);
        const Bytes input = generate(f.seed, f.size, f.header);
        dir.write(f.name, input);
        const RunResult r = run_in(dir, {f.name});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, f.output);
        EXPECT_EQ(model::report(f.name, input), f.output) << "the model drifted";
    }
}

}  // namespace
