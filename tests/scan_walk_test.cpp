// zelvohash-scan's walk: filters, the output file, option forms, a big file first.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "scan_support.hpp"

namespace {

namespace fs = std::filesystem;

// The files a test wrote, from which it derives the expected output. lines() goes through "files"
// and not through "paths", so its result is in walk order however the paths are given. A path that
// is not in "files" adds nothing and raises no error.
struct Tree {
    std::vector<std::pair<std::string, Bytes>> files;  // in walk order
    std::string lines(const std::vector<std::string> &paths) const {
        std::string out;
        for (const auto &[path, content] : files) {
            if (std::find(paths.begin(), paths.end(), path) != paths.end()) {
                out += scan_lines(path, content);
            }
        }
        return out;
    }
};

// Writes the files and returns them with their content. "x.sfc.bak" is there because "*.sfc" has
// to match a whole name, not a part of it.
Tree filter_tree(const TempDir &dir) {
    Tree t{{{"roms/a.sfc", random_bytes(100, 1)},
            {"roms/b.bin", random_bytes(100, 2)},
            {"roms/sub/c.sfc", random_bytes(100, 3)},
            {"roms/sub/d.dat", random_bytes(100, 4)},
            {"roms/x.sfc.bak", random_bytes(100, 5)}}};
    for (const auto &[path, content] : t.files) {
        dir.write(path, content);
    }
    return t;
}

TEST(ScanWalk, IncludeAndExcludeMatchNamesAsFindDoes) {
    TempDir dir;
    const Tree t = filter_tree(dir);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> files;
    };
    // When both filters are given, a file must match an include and no exclude: "*.sfc" without
    // "c*" leaves only a.sfc. Several includes add up.
    const std::vector<Case> cases = {
        {{"--include", "*.sfc", "roms"}, {"roms/a.sfc", "roms/sub/c.sfc"}},
        {{"--exclude", "*.sfc", "roms"}, {"roms/b.bin", "roms/sub/d.dat", "roms/x.sfc.bak"}},
        {{"--include", "*.sfc", "--exclude", "c*", "roms"}, {"roms/a.sfc"}},
        {{"--include=*.bin", "--include=*.dat", "roms"}, {"roms/b.bin", "roms/sub/d.dat"}},
        // Folders are walked whatever their names.
        {{"--exclude", "sub", "--include", "[cd].*", "roms"}, {"roms/sub/c.sfc", "roms/sub/d.dat"}},
        // A file named on the command line is matched by its own name.
        {{"--include", "*.dat", "roms/a.sfc", "roms/sub/d.dat"}, {"roms/sub/d.dat"}},
    };
    for (const Case &c : cases) {
        // Reads args[1], so each case needs at least two arguments.
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        const RunResult r = scan(dir, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, t.lines(c.files));
    }
}

TEST(ScanWalk, TheOutputFileGivesNoLine) {
    TempDir dir;
    const Tree t = filter_tree(dir);
    RunOptions options;
    // The output lies inside the folder being scanned, and run_program()'s child creates it before
    // the scan starts. The walk therefore meets roms/sub/list, and must pass over it without a
    // line or a message.
    options.stdout_path = (dir.path() / "roms/sub/list").string();
    const RunResult r = scan(dir, {"roms"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // With stdout_path set, r.out is empty, so the output is read back from the file itself.
    std::ifstream in(options.stdout_path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(written, t.lines({"roms/a.sfc", "roms/b.bin", "roms/sub/c.sfc", "roms/sub/d.dat",
                                "roms/x.sfc.bak"}));
}

// A failure of the walk is known before any worker sees it, and may be
// printed and gone from the window before a worker reaches its place.
TEST(ScanWalk, FailuresOfTheWalkNeverUpsetTheWorkers) {
    TempDir dir;
    fs::create_directory(dir.path() / "t");
    fs::create_symlink("nowhere", dir.path() / "t/a");
    const Bytes b = random_bytes(100, 1);
    dir.write("t/b", b);
    // Whether a worker comes before or after the printing is a matter of timing, so one run proves
    // little. Even runs use one worker and odd ones four.
    for (int run = 0; run < 30; run++) {
        const RunResult r = scan(dir, {"-j", run % 2 == 0 ? "1" : "4", "missing", "t"});
        // ASSERT stops at the first bad run, and the message gives its number. Status 1 is
        // expected each time, as both "missing" and t/a fail.
        ASSERT_EQ(r.status, 1) << run << r.err;
        ASSERT_EQ(r.out, scan_lines("t/b", b)) << run;
    }
}

TEST(ScanWalk, OptionFormsAgree) {
    TempDir dir;
    const Tree t = filter_tree(dir);
    const std::string all =
        t.lines({"roms/a.sfc", "roms/b.bin", "roms/sub/c.sfc", "roms/sub/d.dat", "roms/x.sfc.bak"});
    // Each form must give the same output: a value attached or separate, leading zeros, and "--"
    // before the folder.
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"-j", "3", "roms"},
                                               {"-j3", "roms"},
                                               {"--jobs=3", "roms"},
                                               {"--jobs", "03", "roms"},
                                               {"-j0000000003", "roms"},
                                               {"--", "roms"}}) {
        SCOPED_TRACE(args.front());
        const RunResult r = scan(dir, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, all);
    }
    // The list names all five files, but only the two that match "*.sfc" are judged. The other
    // three must be counted neither as MISSING nor as NEW.
    dir.write("list", text_bytes(all));
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--check", "list", "--include", "*.sfc", "roms"},
                                               {"--check=list", "--include=*.sfc", "roms"}}) {
        SCOPED_TRACE(args.front());
        const RunResult r = scan(dir, args);
        EXPECT_EQ(r.status, 0);
        // The filters choose the list's lines too.
        EXPECT_EQ(r.out, "roms/a.sfc: OK\nroms/sub/c.sfc: OK\n");
        EXPECT_EQ(r.err,
                  "zelvohash-scan: 2 files checked: 2 OK, 0 FAILED, 0 MISSING, 0 MOVED, 0 NEW\n");
    }
}

TEST(ScanWalk, ABigFileFirstHoldsNothingUp) {
    TempDir dir;
    Tree t;
    // The big file has 1,000,000 bytes against 800,000 in the 40 others together, and "0" sorts
    // before "f". Its lines must come out first even if the small files are finished long before
    // it.
    t.files.emplace_back("roms/0-big.sfc", random_bytes(50 * 20000, 1));
    for (int i = 0; i < 40; i++) {
        // Seeds start at 2, for 1 belongs to the big file: the same seed would make a small file a
        // copy of its beginning.
        t.files.emplace_back("roms/f" + std::to_string(100 + i) + ".dat",
                             random_bytes(20000, static_cast<uint32_t>(i + 2)));
    }
    std::vector<std::string> paths;
    for (const auto &[path, content] : t.files) {
        dir.write(path, content);
        paths.push_back(path);
    }
    const RunResult r = scan(dir, {"-j", "4", "roms"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, t.lines(paths));
}

}  // namespace
