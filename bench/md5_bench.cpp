// Digest throughput beside OpenSSL's EVP MD5, on the same buffers in one run;
// then the lane kernels' aggregate throughput over many streams, one thread,
// and the engine's scheduling of images' bytes and padding onto those lanes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/md5.hpp"
#include "engine/kernels.hpp"
#include "engine/reads.hpp"
#include "engine/tails.hpp"

namespace {

std::vector<uint8_t> buffer(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return b;
}

void zelvohash_md5(benchmark::State &state) {
    const auto data = buffer(static_cast<size_t>(state.range(0)));
    md5_context ctx;
    MD5_Init(&ctx);
    for (auto _ : state) {
        MD5_Update(&ctx, data.data(), data.size());
        benchmark::ClobberMemory();
    }
    uint8_t digest[16];
    MD5_Final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void openssl_md5(benchmark::State &state) {
    const auto data = buffer(static_cast<size_t>(state.range(0)));
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    for (auto _ : state) {
        EVP_DigestUpdate(ctx, data.data(), data.size());
        benchmark::ClobberMemory();
    }
    uint8_t digest[EVP_MAX_MD_SIZE];
    EVP_DigestFinal_ex(ctx, digest, nullptr);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(digest);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Alternate the two so that a change in machine load hits both alike.
BENCHMARK(zelvohash_md5)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(openssl_md5)->Arg(64)->Arg(4096)->Arg(1 << 20);

constexpr size_t stream_bytes = size_t{8} << 20;

// Sixteen distinct streams side by side, made once for every kernel's run.
const std::vector<uint8_t> &streams_data() {
    static const std::vector<uint8_t> data = buffer(zelvo::engine::max_lanes * stream_bytes);
    return data;
}

// `streams` streams of stream_bytes each, in as many calls as the kernel's
// width needs. With fill, every lane repeats one block: the kernel's speed
// without memory traffic.
void lanes(benchmark::State &state, const zelvo::engine::Kernel *kernel, bool fill) {
    const auto streams = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> &data = streams_data();
    const size_t blocks = stream_bytes / 64;
    size_t step[zelvo::engine::max_lanes];
    for (size_t &s : step) {
        s = fill ? 0 : 64;
    }
    for (auto _ : state) {
        for (size_t first = 0; first < streams; first += kernel->width) {
            zelvo::engine::LaneState chains{};
            const uint8_t *src[zelvo::engine::max_lanes];
            for (size_t lane = 0; lane < kernel->width; lane++) {
                src[lane] = data.data() + (first + lane) % zelvo::engine::max_lanes * stream_bytes;
            }
            kernel->compress(chains, src, step, blocks);
            benchmark::DoNotOptimize(chains);
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(streams * stream_bytes));
}

constexpr size_t chains = 64;

// A read's worth of segments, one per chain, as the scanner hands them over:
// of 200 bytes (tiny files, a ragged end each) or a 64 KiB chunk each.
void segments(benchmark::State &state, const zelvo::engine::Kernel *kernel) {
    const auto size = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> &data = streams_data();
    std::vector<md5_context> ctx(chains);
    std::vector<zelvo::engine::Segment> runs;
    for (size_t i = 0; i < chains; i++) {
        MD5_Init(&ctx[i]);
        runs.push_back({&ctx[i], data.data() + i * 4096 % (data.size() - size), size});
    }
    for (auto _ : state) {
        zelvo::engine::digest_segments(runs, *kernel, false);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(chains * size));
}

// Padding of many images, of lengths a little apart so that the lanes
// refill at different times: about 2 KiB each (tiny images) or 1 MiB.
void tails(benchmark::State &state, const zelvo::engine::Kernel *kernel) {
    const auto length = static_cast<uint64_t>(state.range(0));
    std::vector<std::array<uint8_t, 16>> digests(chains);
    size_t pending = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        zelvo::engine::Tails lanes(*kernel, false);
        for (size_t i = 0; i < chains; i++) {
            zelvo::engine::Tail t{};
            MD5_Init(&t.ctx);
            t.fill = static_cast<uint8_t>(i);
            t.stops[0] = {length + i * 67, {digests[i].data(), &pending}};
            t.stop_count = 1;
            pending++;
            bytes += t.stops[0].at;
            lanes.add(t);
            lanes.pump();
        }
        lanes.drain();
        benchmark::DoNotOptimize(digests);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void register_lanes() {
    for (const zelvo::engine::Kernel *kernel : zelvo::engine::available_kernels()) {
        const std::string name = kernel->name;
        auto *b = benchmark::RegisterBenchmark(("lanes_" + name).c_str(), lanes, kernel, false);
        b->ArgName("streams")->Arg(static_cast<int64_t>(kernel->width));
        if (kernel->width != zelvo::engine::max_lanes) {
            b->Arg(zelvo::engine::max_lanes);
        }
        benchmark::RegisterBenchmark(("fill_" + name).c_str(), lanes, kernel, true)
            ->ArgName("streams")
            ->Arg(static_cast<int64_t>(kernel->width));
        benchmark::RegisterBenchmark(("segments_" + name).c_str(), segments, kernel)
            ->ArgName("bytes")
            ->Arg(200)
            ->Arg(64 << 10);
        benchmark::RegisterBenchmark(("tails_" + name).c_str(), tails, kernel)
            ->ArgName("bytes")
            ->Arg(2048)
            ->Arg(1 << 20);
    }
}

// Prints the usual table, then zelvohash's throughput as a ratio of OpenSSL's
// and each kernel's as a ratio of the scalar kernel's on 16 streams.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const auto bytes = run.counters.find("bytes_per_second");
            if (bytes != run.counters.end() && run.run_type == Run::RT_Iteration) {
                const std::string name = run.benchmark_name();
                const std::string size = name.substr(name.find('/') + 1);
                if (name.starts_with("zelvohash_md5/")) {
                    ours_[size] = bytes->second;
                } else if (name.starts_with("openssl_md5/")) {
                    theirs_[size] = bytes->second;
                } else {
                    lanes_.emplace_back(name, bytes->second);
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        PrintDigestRatios();
        PrintLaneRatios();
    }

  private:
    void PrintLaneRatios() const {
        double scalar = 0;
        for (const auto &[name, rate] : lanes_) {
            if (name == "lanes_scalar/streams:16") {
                scalar = rate;
            }
        }
        if (scalar == 0) {
            return;
        }
        std::printf("\n%-28s %12s %10s\n", "kernel/streams", "MB/s", "x scalar");
        for (const auto &[name, rate] : lanes_) {
            std::printf("%-28s %12.1f %10.2f\n", name.c_str(), rate / 1e6, rate / scalar);
        }
    }

    void PrintDigestRatios() const {
        std::printf("\n%-12s %14s %14s %8s\n", "update size", "zelvohash MB/s", "OpenSSL MB/s",
                    "ratio");
        for (const auto &[size, ours] : ours_) {
            const auto theirs = theirs_.find(size);
            if (theirs != theirs_.end()) {
                std::printf("%-12s %14.1f %14.1f %8.3f\n", size.c_str(), ours / 1e6,
                            theirs->second / 1e6, ours / theirs->second);
            }
        }
    }

    std::map<std::string, double> ours_;
    std::map<std::string, double> theirs_;
    std::vector<std::pair<std::string, double>> lanes_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    register_lanes();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
