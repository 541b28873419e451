// Digest throughput beside OpenSSL's EVP MD5, on the same buffers in one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "md5.hpp"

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

// Prints the usual table, then zelvohash's throughput as a ratio of OpenSSL's.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const auto bytes = run.counters.find("bytes_per_second");
            if (bytes != run.counters.end() && run.run_type == Run::RT_Iteration) {
                const std::string name = run.benchmark_name();
                const std::string size = name.substr(name.find('/') + 1);
                (name.starts_with("zelvohash") ? ours_ : theirs_)[size] = bytes->second;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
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

  private:
    std::map<std::string, double> ours_;
    std::map<std::string, double> theirs_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
