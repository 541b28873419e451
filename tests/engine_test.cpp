// The engine against the model: names, iNES headers and sizes around every
// boundary, pushed whole, byte by byte and in random pieces; tails of many
// images sharing lanes; data and fill in the same lanes; many engines on
// many threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <thread>

#include "engine/file.hpp"
#include "engine/image.hpp"
#include "engine/kernels.hpp"
#include "engine/lanes.hpp"
#include "engine/reads.hpp"
#include "engine/tails.hpp"
#include "support.hpp"

namespace {

using namespace zelvo::engine;
using model::MiB;

std::string text_of(const Lines &lines) {
    std::string out;
    for (size_t i = 0; i < lines.count; i++) {
        out.append(lines.line[i].label).append(": ").append(lines.line[i].hex.data()) += '\n';
    }
    return out;
}

enum class Pieces { whole, bytes, random };

std::string engine_report(const std::string &name, const Bytes &image, Pieces pieces,
                          const Kernel &kernel, uint32_t seed = 1, bool forced = true) {
    Image engine(name);
    std::mt19937 rng(seed);
    for (size_t at = 0; at < image.size();) {
        size_t n = image.size() - at;
        if (pieces == Pieces::bytes) {
            n = 1;
        } else if (pieces == Pieces::random) {
            n = std::min<size_t>(n, std::uniform_int_distribution<size_t>(0, 5000)(rng));
        }
        engine.update({image.data() + at, n});
        at += n;
    }
    Tails tails(kernel, forced);
    engine.end(tails);
    tails.drain();
    EXPECT_TRUE(engine.done());
    return text_of(engine.lines());
}

// A header of each kind the NES method tells apart, over random bytes.
Bytes image_with(size_t size, int header, uint32_t seed) {
    Bytes b = random_bytes(size, seed);
    const uint8_t headers[][8] = {
        {'N', 'E', 'S', 0x1a, 1, 0x00, 0x00, 0},  // one bank
        {'N', 'E', 'S', 0x1a, 3, 0x04, 0x00, 0},  // rounded up to 4 banks, trainer bit
        {'N', 'E', 'S', 0x1a, 0, 0x40, 0xe0, 0},  // mapper 228, zero banks: the rest
        {'N', 'E', 'S', 0x1a, 2, 0x54, 0x30, 0},  // mapper 53, exact, trainer bit
        {'N', 'E', 'S', 0x1b, 1, 0x00, 0x00, 0},  // wrong magic
    };
    if (header >= 0) {
        std::copy_n(headers[header], std::min<size_t>(8, size), b.begin());
    }
    return b;
}

TEST(Engine, EqualsTheModelOnEveryBoundary) {
    const std::string names[] = {"a.smc|md",      "a.md",  "roms.d/a", "x.lnx",
                                 "a.foo|lnx|bin", "A.SFC", "a."};
    const size_t sizes[] = {0,
                            1,
                            15,
                            16,
                            17,
                            31,
                            32,
                            33,
                            63,
                            64,
                            65,
                            100,
                            575,
                            576,
                            577,
                            4096 + 7,
                            zelvo_bank_size + 15,
                            zelvo_bank_size + 16,
                            zelvo_bank_size + 33};
    for (const std::string &name : names) {
        for (const size_t size : sizes) {
            for (int header = -1; header < 5; header++) {
                const Bytes image = image_with(size, header, static_cast<uint32_t>(size));
                SCOPED_TRACE(testing::Message()
                             << name << " size " << size << " header " << header);
                // The best kernel as the library takes it: a lone tail goes scalar.
                EXPECT_EQ(engine_report(name, image, Pieces::random, best_kernel(), 1, false),
                          model::report(name, image));
            }
        }
    }
}

TEST(Engine, PaddedLengthsEdges) {
    // Both padded methods on one name: one chain stops at 6 MiB, then at 8 MiB.
    for (const size_t size :
         {6 * MiB - 1, 6 * MiB, 6 * MiB + 1, 8 * MiB - 1, 8 * MiB, 8 * MiB + 1}) {
        const Bytes image = image_with(size, 0, 7);
        SCOPED_TRACE(size);
        EXPECT_EQ(engine_report("a.smc|gen", image, Pieces::random, best_kernel()),
                  model::report("a.smc|gen", image));
    }
}

TEST(Engine, AnySplitGivesTheSameLines) {
    const Bytes image = image_with(3000, 1, 11);
    const std::string want = model::report("g.bin|lnx", image);
    EXPECT_EQ(engine_report("g.bin|lnx", image, Pieces::whole, scalar_kernel()), want);
    EXPECT_EQ(engine_report("g.bin|lnx", image, Pieces::bytes, scalar_kernel()), want);
    for (uint32_t seed = 1; seed < 20; seed++) {
        EXPECT_EQ(engine_report("g.bin|lnx", image, Pieces::random, scalar_kernel(), seed), want);
    }
}

// Images whose tails come and go at different lengths share every kernel's
// lanes; each image's lines stay its own.
TEST(Engine, ManyImagesShareTheLanes) {
    for (const Kernel *kernel : available_kernels()) {
        SCOPED_TRACE(kernel->name);
        Tails tails(*kernel, true);
        std::vector<std::unique_ptr<Image>> engines;
        std::vector<std::pair<std::string, Bytes>> images;
        std::mt19937 rng(5);
        const char *names[] = {"a.sfc", "b.gen", "c.nes", "d.lnx", "e.smc|md"};
        for (int i = 0; i < 40; i++) {
            const size_t size = std::uniform_int_distribution<size_t>(0, 300000)(rng);
            images.emplace_back(names[i % 5],
                                image_with(size, i % 6 - 1, static_cast<uint32_t>(rng())));
            engines.push_back(std::make_unique<Image>(images.back().first));
            engines.back()->update(images.back().second);
            engines.back()->end(tails);
            tails.pump();
        }
        tails.drain();
        for (size_t i = 0; i < images.size(); i++) {
            ASSERT_TRUE(engines[i]->done());
            EXPECT_EQ(text_of(engines[i]->lines()),
                      model::report(images[i].first, images[i].second))
                << i;
        }
    }
}

// Every kernel that runs here, as the scanner takes it (a lone chain goes
// scalar) and forced for every step.
std::vector<std::pair<const Kernel *, bool>> kernel_runs() {
    std::vector<std::pair<const Kernel *, bool>> runs = {{&best_kernel(), false}};
    for (const Kernel *kernel : available_kernels()) {
        runs.emplace_back(kernel, true);
    }
    return runs;
}

std::string hex_of(md5_context ctx) {
    uint8_t digest[16];
    MD5_Final(digest, &ctx);
    return model::hex(digest);
}

// Chains made of data runs and fill runs of many lengths, one after another,
// go through the lanes side by side; every lane holds either kind beside
// the other, and each chain ends as OpenSSL digests its bytes.
TEST(LaneScheduler, DataAndFillShareTheLanes) {
    struct Part {
        Bytes data;  // empty: `blocks` blocks of `fill`
        uint8_t fill;
        uint64_t blocks;
    };
    struct Chain {
        md5_context ctx;
        std::vector<Part> parts;
        size_t next = 0;
        uint8_t block[64];
        Bytes ragged;  // after the blocks
    };
    for (const auto &[kernel, forced] : kernel_runs()) {
        SCOPED_TRACE(testing::Message() << kernel->name << (forced ? " forced" : ""));
        std::mt19937 rng(3);
        const auto below = [&](uint64_t n) {
            return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
        };
        std::vector<Chain> chains(70);
        std::vector<std::string> want;
        for (Chain &c : chains) {
            MD5_Init(&c.ctx);
            Oracle oracle;
            for (uint64_t n = below(5); n != 0; n--) {
                // Mostly short runs, now and then a long one that outlasts the rest.
                const uint64_t blocks = 1 + (below(8) == 0 ? below(3000) : below(40));
                if (below(2) == 0) {
                    c.parts.push_back(
                        {random_bytes(blocks * 64, static_cast<uint32_t>(rng())), 0, blocks});
                    oracle.update(c.parts.back().data);
                } else {
                    c.parts.push_back({{}, static_cast<uint8_t>(below(256)), blocks});
                    oracle.fill(blocks * 64, c.parts.back().fill);
                }
            }
            c.ragged = random_bytes(below(64), static_cast<uint32_t>(rng()));
            oracle.update(c.ragged);
            want.push_back(oracle.hex());
        }
        Lanes lanes(*kernel, forced);
        const auto start = [&](size_t i) {
            Chain &c = chains[i];
            if (c.next == c.parts.size()) {
                MD5_Update(&c.ctx, c.ragged.data(), c.ragged.size());
                return;
            }
            const Part &p = c.parts[c.next++];
            if (p.data.empty()) {
                std::fill(std::begin(c.block), std::end(c.block), p.fill);
                lanes.start({&c.ctx, c.block, 0, p.blocks, i});
            } else {
                lanes.start({&c.ctx, p.data.data(), 64, p.blocks, i});
            }
        };
        std::deque<size_t> waiting;
        for (size_t i = 0; i < chains.size(); i++) {
            waiting.push_back(i);
        }
        LaneRun ended[max_lanes];
        while (!waiting.empty() || lanes.busy() != 0) {
            while (!lanes.full() && !waiting.empty()) {
                start(waiting.front());
                waiting.pop_front();
            }
            const size_t n = lanes.step(!waiting.empty(), ended);
            ASSERT_TRUE(n != 0 || lanes.busy() == 0);
            for (size_t k = 0; k < n; k++) {
                ASSERT_EQ(ended[k].blocks, 0U);
                start(ended[k].owner);
            }
        }
        for (size_t i = 0; i < chains.size(); i++) {
            EXPECT_EQ(hex_of(chains[i].ctx), want[i]) << i;
        }
    }
}

// Segments of every length from every offset in a block, each chain
// digesting a few of them in turn, as reads hand them over.
TEST(LaneScheduler, SegmentsOfEveryLength) {
    for (const auto &[kernel, forced] : kernel_runs()) {
        SCOPED_TRACE(testing::Message() << kernel->name << (forced ? " forced" : ""));
        const Bytes data = random_bytes(64 * 1024, 4);
        std::vector<md5_context> ctx(300);
        std::vector<std::unique_ptr<Oracle>> oracles;
        for (size_t i = 0; i < ctx.size(); i++) {
            MD5_Init(&ctx[i]);
            oracles.push_back(std::make_unique<Oracle>());
        }
        std::mt19937 rng(8);
        for (int round = 0; round < 4; round++) {
            std::vector<Segment> segments;
            for (size_t i = 0; i < ctx.size(); i++) {
                // Chain i's first segment is i bytes long; later ones at random.
                const size_t size =
                    round == 0 ? i : std::uniform_int_distribution<size_t>(0, 9000)(rng);
                const size_t at = std::uniform_int_distribution<size_t>(0, data.size() - size)(rng);
                segments.push_back({&ctx[i], data.data() + at, size});
                oracles[i]->update({data.data() + at, size});
            }
            // Fewer segments than lanes too, down to one alone.
            const size_t count = round == 3 ? 1 + ctx.size() % kernel->width : ctx.size();
            digest_segments({segments.data(), count}, *kernel, forced);
            for (size_t i = count; i < ctx.size(); i++) {
                MD5_Update(&ctx[i], segments[i].data, segments[i].size);
            }
        }
        for (size_t i = 0; i < ctx.size(); i++) {
            EXPECT_EQ(hex_of(ctx[i]), oracles[i]->hex()) << i;
        }
    }
}

TEST(Engine, ThreadsHashFilesAtOnce) {
    TempDir dir;
    std::vector<std::pair<std::filesystem::path, Bytes>> files;
    for (uint32_t i = 0; i < 8; i++) {
        Bytes b = image_with(1000 + 50000 * i, static_cast<int>(i % 6) - 1, i);
        const char *names[] = {"f0.nes", "f1.sfc", "f2.nes", "f3.sfc",
                               "f4.nes", "f5.sfc", "f6.nes", "f7.sfc"};
        files.emplace_back(dir.write(names[i], b), b);
    }
    std::vector<std::string> got(files.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < files.size(); i++) {
        threads.emplace_back([&, i] {
            Image image(files[i].first.string());
            Tails tails(best_kernel());
            std::vector<uint8_t> buffer(1 << 16);
            bool regular = false;
            const std::string why =
                hash_path(AT_FDCWD, files[i].first.c_str(), true, image, tails, buffer, &regular)
                    .text;
            tails.drain();
            got[i] = why.empty() ? text_of(image.lines()) : why;
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    for (size_t i = 0; i < files.size(); i++) {
        EXPECT_EQ(got[i], model::report(files[i].first.string(), files[i].second));
    }
}

// Files read side by side, their chains sharing the lanes, come and go at
// different lengths; each image's lines stay its own.
TEST(Engine, FilesReadSideBySide) {
    TempDir dir;
    std::mt19937 rng(9);
    const char *names[] = {"a.sfc", "b.md", "c.nes", "d.lnx", "e", "f.smc|gen"};
    std::vector<std::pair<std::filesystem::path, Bytes>> files;
    for (int i = 0; i < 60; i++) {
        const size_t size = i % 7 == 0 ? 0 : std::uniform_int_distribution<size_t>(1, 400000)(rng);
        const std::string name = std::to_string(i) + names[i % 6];
        Bytes b = image_with(size, i % 6 - 1, static_cast<uint32_t>(rng()));
        files.emplace_back(dir.write(name, b), b);
    }
    for (const auto &[kernel, forced] : kernel_runs()) {
        SCOPED_TRACE(kernel->name);
        Tails tails(*kernel, forced);
        // No whole number of blocks: chunks end mid-block, as a window's do.
        Reads reads(*kernel, forced, kernel->width, 4096 + 16);
        std::vector<std::unique_ptr<Image>> images;
        std::vector<std::string> errors(files.size(), "not read");
        std::vector<Reads::Ended> ended;
        size_t next = 0;
        while (next < files.size() || !reads.empty()) {
            while (!reads.full() && next < files.size()) {
                images.push_back(std::make_unique<Image>(files[next].first.string()));
                struct stat st {};
                const int fd = open(files[next].first.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(fstat(fd, &st), 0);
                reads.add(FileVersion(zelvo::core::Fd(fd), st, nullptr), *images.back(),
                          reinterpret_cast<void *>(next));
                next++;
            }
            reads.step(ended);
            for (const Reads::Ended &e : ended) {
                const auto i = reinterpret_cast<size_t>(e.owner);
                errors[i] = e.error.text;
                images[i]->end(tails);
            }
            ended.clear();
            tails.pump();
        }
        tails.drain();
        for (size_t i = 0; i < files.size(); i++) {
            EXPECT_EQ(errors[i], "") << i;
            EXPECT_EQ(text_of(images[i]->lines()),
                      model::report(files[i].first.string(), files[i].second))
                << i;
        }
    }
}

TEST(Engine, PlannedWorkCountsThePadding) {
    EXPECT_EQ(planned_work("a.sfc", 1), 8 * MiB);
    EXPECT_EQ(planned_work("a.sfc|md", 10 * MiB), 10 * MiB);
    EXPECT_EQ(planned_work("a.lnx", 100), 100 + 36);
    EXPECT_EQ(planned_work("a", 0), 0);
}

}  // namespace
