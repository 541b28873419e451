// End to end: the built program on fixtures, checked byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;

// The usage line repeats the name the program was started by, hence program_path() in the expected
// text.
TEST(Cli, NoArgumentPrintsUsage) {
    const RunResult r = run_program({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: missing argument.\nUSAGE: " + program_path() + " file\n");
}

// With an empty argv there is no argv[0] to repeat, so the usage line must fall back on the fixed
// name.
TEST(Cli, EmptyArgumentListNamesTheProgram) {
    RunOptions options;
    options.empty_argv = true;
    const RunResult r = run_program({}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ERROR: missing argument.\nUSAGE: zelvohash file\n");
}

// Neither "two" nor "three" exists in the folder. Status 0 with just the warning on stderr shows
// that the extra names are not opened, and the output is the digest of "one" alone.
TEST(Cli, ExtraArgumentsAreIgnoredWithAWarning) {
    TempDir dir;
    dir.write("one", text_bytes("abc"));
    for (const auto &args :
         std::vector<std::vector<std::string>>{{"one", "two"}, {"one", "two", "three"}}) {
        SCOPED_TRACE(args.size());
        const RunResult r = run_in(dir, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err,
                  "WARNING: ignoring extra arguments.\nUSAGE: " + program_path() + " file\n");
        EXPECT_EQ(r.out, "plain MD5: 900150983cd24fb0d6963f7d28e17f72\n");
    }
}

TEST(Cli, MissingPathIsAnError) {
    TempDir dir;
    const RunResult r = run_in(dir, {"no-such.sfc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "no-such.sfc: No such file or directory\n");
}

// A name in a message acts on no terminal: written as the scanner's lists
// write it.
TEST(Cli, ControlBytesInAMessageAreEscaped) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no\x1b[31m.sfc", "no\\x1b[31m.sfc"},
        {"bel\a del\x7f.nes", "bel\\x07 del\\x7f.nes"},
        {"tab\tnew\nline\r\\.bin", "tab\\tnew\\nline\\r\\\\.bin"},
    };
    // The raw name goes to the program and the escaped one is expected back. A backslash in the
    // name is doubled, so that a real backslash followed by "n" can be told from an escaped
    // newline.
    for (const auto &[name, shown] : cases) {
        const RunResult r = run_in(dir, {name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, shown + ": No such file or directory\n");
    }
}

TEST(Cli, UnreadableFileIsAnError) {
    TempDir dir;
    const auto p = dir.write("locked.sfc", text_bytes("abc"));
    chmod(p.c_str(), 0);
    RunOptions options;
    // Root reads a file whatever its mode, so under root the program has to run as another user
    // for the mode 0 set above to refuse it.
    options.as_nobody = geteuid() == 0;
    const RunResult r = run_in(dir, {"locked.sfc"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "locked.sfc: Permission denied\n");
}

// An empty file and a folder count as success, with or without an extension that selects a method:
// no digest of zero bytes, no message, status 0.
TEST(Cli, NothingToHashPrintsNothing) {
    TempDir dir;
    dir.write("empty.sfc", {});
    dir.write("empty", {});
    fs::create_directory(dir.path() / "folder.sfc");
    for (const char *path : {"empty.sfc", "empty", "folder.sfc"}) {
        const RunResult r = run_in(dir, {path});
        EXPECT_EQ(r.status, 0) << path;
        EXPECT_EQ(r.out, "") << path;
        EXPECT_EQ(r.err, "") << path;
    }
}

TEST(Cli, PlainMd5AroundTheReadChunk) {
    TempDir dir;
    // Sizes one below, at and one above 4096, then two whole chunks, and three chunks with one
    // byte over (3 * 4096 + 1 = 12289). The size is also the seed, so a failing size gives the
    // same bytes on the next run.
    for (const size_t n : std::initializer_list<size_t>{1, 4095, 4096, 4097, 8192, 12289}) {
        const Bytes content = random_bytes(n, static_cast<uint32_t>(n));
        dir.write("image", content);
        const RunResult r = run_in(dir, {"image"});
        EXPECT_EQ(r.status, 0) << n;
        EXPECT_EQ(r.err, "") << n;
        EXPECT_EQ(r.out, "plain MD5: " + oracle_md5(content) + "\n") << n;
    }
}

TEST(Cli, FullDiskIsAnError) {
    TempDir dir;
    dir.write("game.sfc", text_bytes("abc"));
    RunOptions options;
    // Writes to /dev/full fail with ENOSPC. Output this short can sit in a buffer until it is
    // flushed, so the program has to notice a failure there too and not just at the print call.
    options.stdout_path = "/dev/full";
    const RunResult r = run_in(dir, {"game.sfc"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "write error: No space left on device\n");
}

// --help and --version are options only as the one argument; anything else
// is a path, a file of that name included.
TEST(Cli, HelpAndVersionAloneAreOptions) {
    TempDir dir;
    // A real file named --help tells the two readings apart: the digest of "abc" means the
    // argument was taken as a path, the usage text that it was taken as an option. No file is
    // named --version or -h, so those read as paths must fail.
    dir.write("--help", text_bytes("abc"));
    const std::string abc = "plain MD5: 900150983cd24fb0d6963f7d28e17f72\n";
    const std::string warning =
        "WARNING: ignoring extra arguments.\nUSAGE: " + program_path() + " file\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--version"}, 0, "zelvohash " ZELVOHASH_VERSION "\n", ""},
        {{"./--help"}, 0, abc, ""},
        {{"--help", "more"}, 0, abc, warning},
        {{"--version", "--help"}, 1, "", warning + "--version: No such file or directory\n"},
        {{"-h"}, 1, "", "-h: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.front() + " and " + std::to_string(c.args.size() - 1) + " more");
        const RunResult r = run_in(dir, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }

    // The file --help is still in the folder, yet the lone argument must win as an option. The
    // text is checked for its first line and some key words, so its wording can change without
    // breaking the test.
    const RunResult help = run_in(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("USAGE: " + program_path() + " file\n")) << help.out;
    for (const char *word :
         {"SNES", "Genesis", "Lynx", "NES", "plain MD5", "--version", "./--help", "Exit status"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }

    // Both options print through stdout as well, so a full disk must turn their status to 1 just
    // as it does for a digest.
    RunOptions full;
    full.stdout_path = "/dev/full";
    for (const char *option : {"--help", "--version"}) {
        const RunResult r = run_in(dir, {option}, full);
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_EQ(r.err, "write error: No space left on device\n") << option;
    }
}

// One file name, its size and the labels it must give. A row that names no size gets 100 bytes,
// and one that names no bank count gets no iNES header.
struct ExtensionCase {
    const char *path;
    std::vector<std::string> labels;  // expected lines, in order
    size_t size = 100;
    std::optional<uint8_t> ines_banks = std::nullopt;  // an iNES header over the start
};

// The extension is what follows the last dot of the file name, split at "|", and is matched with
// its case. Thus "a.sfc|b.txt" has just "txt", and the dot in "roms.sfc/game" belongs to the
// folder. The lines keep a fixed order, so "lnx|sfc" still prints SNES first, and "sfc|smc" names
// one method twice but prints it once. 64 bytes are too few for a Lynx line, 100 are enough. NES
// comes from the header in the content, not from the name.
const ExtensionCase extension_cases[] = {
    {"game.smc", {"SNES", "plain MD5"}},
    {"game.fig", {"SNES", "plain MD5"}},
    {"game.sfc", {"SNES", "plain MD5"}},
    {"one.sfc", {"SNES", "plain MD5"}, 1},
    {"ines.sfc", {"SNES", "NES", "plain MD5"}, 16 + 20000, 2},
    {"game.gd3", {"SNES", "plain MD5"}},
    {"game.gd7", {"SNES", "plain MD5"}},
    {"game.dx2", {"SNES", "plain MD5"}},
    {"game.bsx", {"SNES", "plain MD5"}},
    {"game.swc", {"SNES", "plain MD5"}},
    {"game.mdx", {"Genesis", "plain MD5"}},
    {"game.md", {"Genesis", "plain MD5"}},
    {"game.smd", {"Genesis", "plain MD5"}},
    {"game.gen", {"Genesis", "plain MD5"}},
    {"game.bin", {"Genesis", "plain MD5"}},
    {"game.cue", {"Genesis", "plain MD5"}},
    {"game.iso", {"Genesis", "plain MD5"}},
    {"game.sms", {"Genesis", "plain MD5"}},
    {"game.gg", {"Genesis", "plain MD5"}},
    {"game.sg", {"Genesis", "plain MD5"}},
    {"game.lnx", {"Lynx", "plain MD5"}},
    {"tiny.lnx", {"plain MD5"}, 64},
    {"GAME.SFC", {"plain MD5"}},
    {"game.Lnx", {"plain MD5"}},
    {"game.gbu", {"SNES", "plain MD5"}},  // shares gd3's djb2 value
    {"game.foo|lnx", {"Lynx", "plain MD5"}},
    {"tiny.foo|lnx", {"plain MD5"}, 64},
    {"game.lnx|sfc", {"SNES", "Lynx", "plain MD5"}},
    {"game.sfc|smc", {"SNES", "plain MD5"}},
    {"game.sfc|md|lnx", {"SNES", "Genesis", "Lynx", "plain MD5"}},
    {"game.", {"plain MD5"}},
    {"game.sfc|", {"SNES", "plain MD5"}},
    {"game.||sfc", {"SNES", "plain MD5"}},
    {"game.|", {"plain MD5"}},
    {"a|b.sfc", {"SNES", "plain MD5"}},
    {"a.sfc|b.txt", {"plain MD5"}},
    {"roms.d/game", {"plain MD5"}},
    {"roms.sfc/game", {"plain MD5"}},
    {"game", {"plain MD5"}},
    {"game.sfc.bak", {"plain MD5"}},
};

TEST(Cli, ExtensionMatching) {
    TempDir dir;
    for (const ExtensionCase &c : extension_cases) {
        SCOPED_TRACE(c.path);
        Bytes content = random_bytes(c.size, 42);
        if (c.ines_banks) {
            put_ines_header(content, *c.ines_banks);
        }
        dir.write(c.path, content);
        const RunResult r = run_in(dir, {c.path});
        std::vector<std::string> labels;
        // The table first checks the model's labels, then the model supplies the digests for the
        // program's output. Without the table, a rule that the model and the program both got
        // wrong would pass unseen.
        for (const auto &s : model::streams(c.path, content.size(), content)) {
            labels.push_back(s.label);
        }
        EXPECT_EQ(labels, c.labels);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, model::report(c.path, content));
    }
}

}  // namespace

// SNES, Genesis and plain MD5 go on from one read of the file: every mix of
// them, at sizes on both sides of each fill target, must still give each
// method's own stream.
TEST(Cli, WholeFileMethodsShareOneRead) {
    TempDir dir;
    const char *names[] = {"game.sfc",    "game.md",      "game.sfc|md",
                           "game.md|lnx", "game.lnx|sfc", "game.bin|swc|lnx"};
    for (const size_t size :
         {6 * MiB - 1, 6 * MiB, 6 * MiB + 1, 8 * MiB - 1, 8 * MiB, 8 * MiB + 1}) {
        Bytes content = random_bytes(size, static_cast<uint32_t>(size));
        // The sizes one off a MiB boundary are the odd ones, so the header is there on both sides
        // of each boundary and absent exactly on it.
        if (size % 2 == 1) {
            put_ines_header(content, 4);  // a NES read between the shared ones
        }
        // All six files are written before the one sleep below, so a single wait ages them all;
        // writing each just before its run would need a wait per file.
        for (const char *name : names) {
            dir.write(name, content);
        }
        // Times in an earlier clock tick than the reads let them be shared.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        for (const char *name : names) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(size) + " bytes");
            const RunResult r = run_in(dir, {name});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, model::report(name, content));
        }
    }
}
