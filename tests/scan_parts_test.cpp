// The scanner's parts in-process: the walk, the pool's ordered window, and
// checks, without the program around them. Expected lines come from the
// model over OpenSSL.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/methods.hpp"
#include "engine/kernels.hpp"
#include "scan/modes/check.hpp"
#include "scan/pool/policy.hpp"
#include "scan/pool/pool.hpp"
#include "scan/report/report.hpp"
#include "scan/walk/walk.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zelvo::scan;

// What a Report writes, read back once the part under test is done.
class Captured {
  public:
    Captured() : out_(std::tmpfile()), err_(std::tmpfile()) {}
    ~Captured() {
        (void)fclose(out_);
        (void)fclose(err_);
    }
    Captured(const Captured &) = delete;
    Captured &operator=(const Captured &) = delete;
    FILE *out() const { return out_; }
    FILE *err() const { return err_; }
    static std::string text(FILE *f) {
        (void)fflush(f);
        std::string s;
        std::rewind(f);
        for (int c; (c = std::fgetc(f)) != EOF;) {
            s += static_cast<char>(c);
        }
        return s;
    }

  private:
    FILE *out_;
    FILE *err_;
};

std::vector<std::string> walked(const std::vector<std::string> &roots, const Filters &filters,
                                size_t folders) {
    FolderBudget budget(folders);
    std::vector<std::shared_ptr<Folder>> held;  // as files waiting to be opened hold them
    Walker walker(roots, filters, budget, [&] { held.clear(); });
    std::vector<std::string> paths;
    for (Found f; walker.next(f);) {
        paths.push_back(f.error.empty() ? f.path : f.path + " (" + f.error + ")");
        if (f.folder) {
            held.push_back(f.folder);
        }
    }
    return paths;
}

// Depth first, each folder's names in byte order, never through a link, and
// the same whatever the folders it may hold open: even three, on a branch
// deeper than that, while the files found hold their folders.
TEST(ScanParts, TheWalkIsDepthFirstInByteOrderWithFewFolders) {
    TempDir dir;
    for (const char *name : {"t/b.sfc", "t/a/z.md", "t/a/y/x/w/deep.nes", "t/B.lnx", "t/a.bin",
                             "t/c/d/e.sfc", "t/c/d/f/g.sfc"}) {
        dir.write(name, text_bytes(name));
    }
    fs::create_symlink(dir.path() / "t/a", dir.path() / "t/link");
    fs::create_directories(dir.path() / "t/empty");
    const std::string t = (dir.path() / "t").string();
    const std::vector<std::string> expected = {
        t + "/B.lnx", t + "/a/y/x/w/deep.nes", t + "/a/z.md",      t + "/a.bin",
        t + "/b.sfc", t + "/c/d/e.sfc",        t + "/c/d/f/g.sfc",
    };
    for (const size_t folders : {size_t{3}, size_t{4}, size_t{64}}) {
        SCOPED_TRACE(folders);
        EXPECT_EQ(walked({t}, Filters{}, folders), expected);
    }
    Filters some;
    some.include = {"*.sfc"};
    some.exclude = {"c/d/f/"};
    EXPECT_EQ(walked({t}, some, 3), (std::vector<std::string>{t + "/b.sfc", t + "/c/d/e.sfc"}));
    // A file given is walked as itself; what is not there is said so.
    EXPECT_EQ(walked({t + "/b.sfc", t + "/none"}, Filters{}, 3),
              (std::vector<std::string>{t + "/b.sfc", t + "/none (No such file or directory)"}));
}

// The folders next in the walk are listed ahead of it; one replaced or gone
// in the meantime is walked as it is when the walk enters it, never as
// listed. (The root was listed before the renaming: "gone" is not in it.)
TEST(ScanParts, AFolderReplacedAfterItWasListedAheadIsWalkedAsItIsNow) {
    TempDir dir;
    for (const char *name : {"t/0.bin", "t/a/x.bin", "t/b/old.bin", "t/c/y.bin"}) {
        dir.write(name, text_bytes(name));
    }
    const std::string t = (dir.path() / "t").string();
    FolderBudget budget(64);
    const Filters filters;
    Walker walker({t}, filters, budget, [] {});
    Found f;
    ASSERT_TRUE(walker.next(f));
    EXPECT_EQ(f.path, t + "/0.bin");
    // Time for the folders below to be read ahead, before b is replaced.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::rename(dir.path() / "t/b", dir.path() / "t/gone");
    dir.write("t/b/new.bin", text_bytes("new"));
    fs::remove_all(dir.path() / "t/c");
    std::vector<std::string> rest;
    while (walker.next(f)) {
        rest.push_back(f.error.empty() ? f.path : f.path + " (" + f.error + ")");
    }
    EXPECT_EQ(rest, (std::vector<std::string>{t + "/a/x.bin", t + "/b/new.bin",
                                              t + "/c (No such file or directory)"}));
}

// A job's lines, as the model writes them: label, digest, newline.
std::vector<std::string> lines_of(const Outcome &o) {
    std::vector<std::string> out;
    for (size_t i = 0; i < o.digests.count; i++) {
        out.push_back(std::string(zelvo_rules[o.digests.method[i]]->label) + ": " +
                      model::hex(o.digests.digest[i]) + "\n");
    }
    return out;
}

// Jobs come out in the order they went in, whatever the workers and the
// sizes, each with the model's lines; a file that is gone says so.
TEST(ScanParts, ThePoolGivesJobsInTheirOrderWithTheirLines) {
    TempDir dir;
    std::vector<std::pair<std::string, Bytes>> files;
    for (size_t i = 0; i < 60; i++) {
        // Sizes from nothing to past several reads, some padded by a method.
        const size_t size = (i * 7919) % 300000 + (i % 5 == 0 ? 0 : 1);
        const char *suffix[] = {".sfc", ".md", ".lnx", ".nes", ".bin"};
        Bytes data = random_bytes(i % 9 == 0 ? 0 : size, static_cast<uint32_t>(i));
        if (i % 4 == 3 && data.size() > 16) {
            put_ines_header(data, 2);
        }
        const std::string name = std::to_string(i) + suffix[i % 5];
        dir.write(name, data);
        files.emplace_back(name, data);
    }
    std::string why;
    const std::optional<zelvo::engine::Kernel> kernel = zelvo::engine::choose_kernel(why);
    ASSERT_TRUE(kernel) << why;
    for (const size_t workers : {size_t{1}, size_t{3}, size_t{8}}) {
        SCOPED_TRACE(workers);
        Captured io;
        Report report(io.out(), io.err());
        std::vector<size_t> order;
        std::vector<std::string> failures;
        {
            Pool pool(Limits{workers, 4, 16}, *kernel, report, [&](Job &job) {
                order.push_back(job.tag);
                ASSERT_EQ(job.outcomes.size(), 1u);
                const Outcome &o = job.outcomes[0];
                if (!o.error.empty()) {
                    failures.push_back(o.path + ": " + o.error);
                    return;
                }
                const auto &[name, data] = files[job.tag];
                EXPECT_EQ(lines_of(o), model::lines(name, data)) << name;
                EXPECT_EQ(o.size, data.size());
            });
            for (size_t i = 0; i <= files.size(); i++) {
                auto job = std::make_unique<Job>();
                job->name = job->path =
                    (dir.path() / (i < files.size() ? files[i].first : "gone.sfc")).string();
                job->tag = i;
                pool.submit(std::move(job));
            }
            pool.finish();
        }
        std::vector<size_t> expected(files.size() + 1);
        for (size_t i = 0; i < expected.size(); i++) {
            expected[i] = i;
        }
        EXPECT_EQ(order, expected);
        EXPECT_EQ(failures, std::vector<std::string>{(dir.path() / "gone.sfc").string() +
                                                     ": No such file or directory"});
    }
}

// A check in-process: each claim of a list judged against one hashing of
// its file, the counts and the status as the program gives them.
TEST(ScanParts, ACheckJudgesEveryClaimOfItsList) {
    TempDir dir;
    const Bytes a = random_bytes(5000, 1), b = random_bytes(70000, 2);
    dir.write("roms/a.sfc", a);
    dir.write("roms/b.md", b);
    std::string list;
    for (const auto &[name, data] :
         {std::pair{std::string("roms/a.sfc"), a}, std::pair{std::string("roms/b.md"), b}}) {
        for (const std::string &line : model::lines(name, data)) {
            const size_t colon = line.find(": ");
            list += line.substr(colon + 2, 32) + "\t" + line.substr(0, colon) + "\t" + name + "\n";
        }
    }
    // b.md changes; c.sfc was never there.
    list += oracle_md5(text_bytes("c")) + "\tplain MD5\troms/c.sfc\n";
    dir.write("list", text_bytes(list));
    dir.write("roms/b.md", random_bytes(70000, 3));
    std::string why;
    const std::optional<zelvo::engine::Kernel> kernel = zelvo::engine::choose_kernel(why);
    ASSERT_TRUE(kernel) << why;
    const fs::path here = fs::current_path();
    fs::current_path(dir.path());
    Captured io;
    int status = -1;
    {
        Report report(io.out(), io.err());
        const CheckOptions options{{"list"}, {}, false, false, false};
        status = check_lists(options, Filters{}, Limits{4, 4, 16}, *kernel, report);
        status = report.finish(status);
    }
    fs::current_path(here);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(Captured::text(io.out()),
              "roms/a.sfc: OK\nroms/b.md: FAILED (Genesis, plain MD5)\nroms/c.sfc: MISSING\n");
    EXPECT_EQ(Captured::text(io.err()),
              "zelvohash-scan: 3 files checked: 1 OK, 1 FAILED, 1 MISSING\n");
}

// The pool's rules, case by case: what the counters say a worker does next.
TEST(ScanParts, ThePoolsRulesOfTakingAndSharing) {
    using namespace zelvo::scan::policy;
    const Held idle_worker{0, 4};
    const Held reading{1, 4};
    const Held full{4, 4};
    const Held decoding_large{1, 4, true, 0, true};
    const Held inflating{1, 4, false, 1, true};
    const Held inflating_half{2, 4, false, 2, true};
    const Held inflating_alone{1, 2, false, 1, true};
    const Piece stored{false, true, 1000, 1000};
    const Piece deflated{false, false, 4 << 20, 1 << 20};
    const Piece lzma{true, false, 4 << 20, 1 << 20};
    const struct {
        Held w;
        size_t idle;
        Piece p;
        PieceStep step;
    } pieces[] = {
        {idle_worker, 0, deflated, PieceStep::take},
        {idle_worker, 3, lzma, PieceStep::take},  // nothing held: takes even with sleepers
        {reading, 3, stored, PieceStep::pass},    // sleepers take what a busy one leaves
        {reading, 0, stored, PieceStep::take},
        {full, 0, stored, PieceStep::leave},          // no room in its lanes
        {decoding_large, 0, lzma, PieceStep::leave},  // one large decoder at a time
        {decoding_large, 0, stored, PieceStep::take},
        {inflating, 0, deflated, PieceStep::take},        // two chains in its lanes
        {inflating_half, 0, deflated, PieceStep::leave},  // half its lanes inflate at most
        {inflating_half, 0, stored, PieceStep::take},
        {inflating_alone, 0, deflated, PieceStep::leave},  // two lanes: one at a time
    };
    for (const auto &c : pieces) {
        EXPECT_EQ(piece_step(c.w, c.idle, c.p), c.step)
            << c.w.sources << " " << c.idle << " " << c.p.large << c.p.stored;
    }
    // The pool inflating as many as its processors do, a stored member is
    // still read; a compressed one waits, whoever has room.
    EXPECT_EQ(piece_step(idle_worker, 0, deflated, false), PieceStep::leave);
    EXPECT_EQ(piece_step(idle_worker, 0, stored, false), PieceStep::take);
    EXPECT_EQ(inflating_in_pool(15, 16), 120u);
    // A member of tens of MiB that packs inflates with nothing else beside it.
    const Piece huge{false, false, 64 << 20, 32 << 20};
    const Piece huge_unpacked{false, false, 64 << 20, (64 << 20) - 1};
    Held alone = inflating;
    alone.alone = true;
    EXPECT_TRUE(inflates_alone(huge));
    EXPECT_FALSE(inflates_alone(huge_unpacked));
    EXPECT_FALSE(inflates_alone(deflated));
    EXPECT_EQ(piece_step(inflating, 0, huge), PieceStep::leave);
    EXPECT_EQ(piece_step(idle_worker, 0, huge), PieceStep::take);
    EXPECT_EQ(piece_step(alone, 0, deflated), PieceStep::leave);
    EXPECT_EQ(piece_step(alone, 0, stored), PieceStep::take);
    EXPECT_EQ(inflating_at_once(16), 8u);
    EXPECT_EQ(inflating_at_once(1), 1u);
    EXPECT_TRUE(inflate_ahead(deflated, false));
    EXPECT_FALSE(inflate_ahead(deflated, true));  // one reader ahead a worker
    EXPECT_FALSE(inflate_ahead(stored, false));
    EXPECT_FALSE(inflate_ahead({false, false, 4 << 20, (4 << 20) - 1}, false));  // packs little
    EXPECT_FALSE(inflate_ahead({false, false, (1 << 20) - 1, 1000}, false));     // small
    EXPECT_EQ(wake_for_pieces(1, true, 8), 0u);  // a zip of one member wakes nobody
    EXPECT_EQ(wake_for_pieces(5, true, 8), 4u);
    EXPECT_EQ(wake_for_pieces(5, false, 8), 5u);
    EXPECT_EQ(wake_for_pieces(5, true, 2), 2u);
    const struct {
        Held w;
        size_t idle;
        bool at_hand, large_job, pending, ending;
        JobStep step;
    } jobs[] = {
        {idle_worker, 0, true, false, false, false, JobStep::take},
        {reading, 0, true, false, false, false, JobStep::take},
        {full, 0, true, false, false, false, JobStep::read},
        {full, 2, true, false, false, false, JobStep::read_pass},
        {Held{1, 4, false, 0, false, true}, 2, true, false, false, false, JobStep::read_pass},
        {Held{1, 4, false, 0, false, true}, 0, true, false, false, false, JobStep::take},
        {decoding_large, 0, true, true, false, false, JobStep::read},  // one large decoder
        {decoding_large, 0, true, false, false, false, JobStep::take},
        {reading, 0, false, false, true, false, JobStep::read},
        {idle_worker, 0, false, false, true, false, JobStep::drain},
        {idle_worker, 0, false, false, false, false, JobStep::sleep},
        {idle_worker, 0, false, false, false, true, JobStep::end},
    };
    for (const auto &c : jobs) {
        EXPECT_EQ(job_step(c.w, c.idle, c.at_hand, c.large_job, c.pending, c.ending), c.step)
            << c.w.sources << " " << c.idle << " " << c.at_hand << c.large_job << c.pending
            << c.ending;
    }
}

}  // namespace
