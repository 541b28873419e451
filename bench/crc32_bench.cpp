// CRC-32 throughput: crc32_update, each of its kernels alone, and zlib's
// crc32_z beside them.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <span>
#include <vector>

#include "engine/crc32.hpp"
#include "engine/crc32_kernels.hpp"

namespace {

namespace kernels = zelvo::engine::crc32_kernels;

// Since 131 is odd, the low byte of i * 131 + 7 takes all 256 values before it repeats: 7, 138, 13
// and so on. The contents depend on n alone, so at a given size every benchmark reads the same
// data.
std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < b.size(); i++) {
        b[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return b;
}

// Each pass starts from the CRC the last one returned, so a pass cannot begin before the one ahead
// of it ends, and none can be dropped as a repeat. The buffer is filled before the timed loop.
template <typename Crc>
void run(benchmark::State &state, Crc crc_of) {
    const std::vector<uint8_t> data = bytes(static_cast<size_t>(state.range(0)));
    uint32_t crc = 0;
    for (auto _ : state) {
        crc = crc_of(crc, data);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
}

void zlib_crc32_z(benchmark::State &state) {
    run(state, [](uint32_t crc, std::span<const uint8_t> b) {
        // zlib returns an unsigned long, but the CRC fills only its low 32 bits, so the cast loses
        // nothing.
        return static_cast<uint32_t>(crc32_z(crc, b.data(), b.size()));
    });
}

void crc32_update(benchmark::State &state) {
    run(state, [](uint32_t crc, std::span<const uint8_t> b) {
        return zelvo::engine::crc32_update(crc, b);
    });
}

#if defined(__x86_64__)
void crc32_pclmul(benchmark::State &state) {
    // Asked before the kernel is called, since an instruction the processor lacks would end the
    // whole program. SkipWithError only marks the run, so the return is needed to leave.
    if (!kernels::has_pclmul()) {
        state.SkipWithError("no pclmul on this processor");
        return;
    }
    run(state, [](uint32_t crc, std::span<const uint8_t> b) {
        return kernels::pclmul(crc, b.data(), b.size());
    });
}

void crc32_vpclmul(benchmark::State &state) {
    if (!kernels::has_vpclmul()) {
        state.SkipWithError("no vpclmulqdq with avx512f on this processor");
        return;
    }
    run(state, [](uint32_t crc, std::span<const uint8_t> b) {
        return kernels::vpclmul(crc, b.data(), b.size());
    });
}
#endif

// 64 KiB as zip's members are read; shorter ones for where crc32_update
// leaves one kernel for another.
#define ZELVO_SIZES ->Arg(64)->Arg(128)->Arg(256)->Arg(1024)->Arg(4096)->Arg(64 << 10)
BENCHMARK(zlib_crc32_z) ZELVO_SIZES;
BENCHMARK(crc32_update) ZELVO_SIZES;
#if defined(__x86_64__)
BENCHMARK(crc32_pclmul) ZELVO_SIZES;
BENCHMARK(crc32_vpclmul) ZELVO_SIZES;
#endif

}  // namespace

BENCHMARK_MAIN();
