// zelvohash-scan end to end: walk order, odd names, failures, --check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "archive_fixtures.hpp"
#include "scan_support.hpp"

namespace {

namespace fs = std::filesystem;

// Tests refer to these entries by index into collection(), so a path here is both where write()
// puts the content and the name expected in the output.
struct File {
    std::string path;  // under the scan's folder
    Bytes content;
};

// Random content whose first bytes are replaced by an iNES header claiming one bank. The size must
// cover the header's 8 bytes, for put_ines_header() writes them without checking.
Bytes ines(size_t size, uint32_t seed) {
    Bytes b = random_bytes(size, seed);
    put_ines_header(b, 1);
    return b;
}

// Regular files of every kind and odd names, in the order of the walk.
std::vector<File> collection() {
    // Sorted by byte value within a folder: a space comes before "U", capitals before small
    // letters, and "z\xff" last. The tests below pick files[2], [4], [5], [6] and [7] by position,
    // so a new entry in the middle shifts what they change and expect.
    return {
        {"roms/ space.gen", random_bytes(3000, 1)},
        {"roms/Upper.SFC", random_bytes(100, 2)},
        {"roms/back\\slash.sfc", ines(5000, 3)},
        {"roms/empty.sfc", {}},
        {"roms/new\nline.lnx", random_bytes(700, 4)},
        {"roms/sub/deeper/tab\there.md", random_bytes(200, 5)},
        {"roms/sub/game.nes", ines(16 + bank, 6)},
        {"roms/z\xff\xfe.bin", random_bytes(64, 7)},
    };
}

// Returns void because ASSERT_EQ leaves the function with a bare return. A failed assertion here
// therefore ends only this helper, and the calling test goes on.
void write_collection(const TempDir &dir, const std::vector<File> &files) {
    for (const File &f : files) {
        dir.write(f.path, f.content);
    }
    // Named like a game but no regular file: no expected output has a line or a message for it.
    // Opening a FIFO for reading can wait for a writer without end, so a walk that opened it could
    // hang.
    ASSERT_EQ(mkfifo((dir.path() / "roms/fifo.nes").c_str(), 0644), 0);
    // The target is relative to the link's own folder, so this leads to roms/sub. No line is
    // expected under roms/link-to-dir: links to folders met in the walk are not entered, and so
    // sub's files are not listed twice.
    fs::create_symlink("sub", dir.path() / "roms/link-to-dir");
}

TEST(Scan, CollectionInWalkOrderWhateverTheJobs) {
    TempDir dir;
    std::vector<File> files = collection();
    write_collection(dir, files);
    // Unlike the link to a folder, a link to a file is hashed: it gives the target's digests under
    // its own name.
    fs::create_symlink("sub/game.nes", dir.path() / "roms/link.nes");
    std::string expected;
    for (const File &f : files) {
        if (f.path == "roms/new\nline.lnx") {  // "link.nes" sorts just before it
            expected += scan_lines("roms/link.nes", files[6].content);
        }
        expected += scan_lines(f.path, f.content);
    }
    // 64 workers are more than the 9 files to hash, so some have nothing to do; the output must
    // still match that of one worker byte for byte.
    for (const char *jobs : {"1", "8", "64"}) {
        SCOPED_TRACE(jobs);
        const RunResult r = scan(dir, {"-j", jobs, "roms"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, expected);
    }
    // Files named on the command line, and a trailing slash.
    const RunResult r = scan(dir, {"roms/sub/game.nes", "roms/sub/deeper/"});
    // Arguments keep the order given, not a sorted one, and "roms/sub/deeper/" must not lead to a
    // doubled slash in the printed path.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, scan_lines("roms/sub/game.nes", files[6].content) +
                         scan_lines("roms/sub/deeper/tab\there.md", files[5].content));
}

// Small files are handed to the workers a lane's worth at a time and big
// ones one by one: tiny, empty, one-chunk and many-chunk files mixed over
// folders come out whole and in walk order at any number of jobs.
TEST(Scan, SmallFilesAmongBigOnesInWalkOrder) {
    TempDir dir;
    std::string expected;
    // The sizes sit on both sides of 64 KiB, with an empty file, a single byte and 3 MiB among
    // them.
    const size_t sizes[] = {200, 0, 1, 64 << 10, (64 << 10) + 1, 200, 3 << 20, 63};
    for (int folder = 0; folder < 20; folder++) {
        for (int file = 0; file < 23; file++) {
            // Adding 10 and 100 keeps the numbers at a fixed width, d10 to d29 and f100 to f122,
            // so the order of the loops is also the sorted order of the walk.
            const std::string path =
                "roms/d" + std::to_string(10 + folder) + "/f" + std::to_string(100 + file);
            const auto seed = static_cast<uint32_t>(folder * 100 + file);
            // The sum moves each folder's sizes along by one, and the shift varies them further:
            // folder 2, file 4 takes index 6, and 3 MiB >> 2 gives 768 KiB. A size of 1 shifted
            // becomes another empty file.
            const Bytes content = random_bytes(sizes[(folder + file) % 8] >> (folder % 3), seed);
            dir.write(path, content);
            expected += scan_lines(path, content);
        }
    }
    for (const char *jobs : {"1", "3", "15", "64"}) {
        SCOPED_TRACE(jobs);
        const RunResult r = scan(dir, {"-j", jobs, "roms"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, expected);
    }
}

TEST(Scan, FailuresAreReportedAndTheScanGoesOn) {
    TempDir dir;
    const Bytes a = random_bytes(1000, 1);
    const Bytes c = random_bytes(1000, 3);
    dir.write("roms/a.sfc", a);
    dir.write("roms/b-locked.sfc", random_bytes(1000, 2));
    dir.write("roms/c.bin", c);
    // Written while the folder is still open; its mode is taken away only below, once everything
    // in the folder is in place.
    dir.write("roms/closed/d.sfc", random_bytes(10, 4));
    // Links whose target cannot be examined, that lead nowhere, or in a circle.
    fs::create_symlink("closed/d.sfc", dir.path() / "roms/e-behind-closed.sfc");
    fs::create_symlink("nowhere.sfc", dir.path() / "roms/f-dangling.sfc");
    // The link names itself, so resolving it ends in ELOOP, whose text is "Too many levels of
    // symbolic links".
    fs::create_symlink("g-loop.sfc", dir.path() / "roms/g-loop.sfc");
    chmod((dir.path() / "roms/b-locked.sfc").c_str(), 0);
    // Without search permission on the folder, the link e-behind-closed.sfc cannot be followed
    // either. That is why it is reported as denied and not as dangling.
    chmod((dir.path() / "roms/closed").c_str(), 0);
    RunOptions options;
    options.cwd = dir.path();
    options.program = scan_program_path();
    // Mode bits do not hold root back, so as root none of the "Permission denied" lines would
    // appear.
    if (geteuid() == 0) {
        // Root reads everything: drop to an unprivileged user.
        chmod(dir.path().c_str(), 0777);
        // The scratch folder comes from mkdtemp with mode 0700, and the umask may have narrowed
        // roms too. Both must be opened before another user can walk them.
        chmod((dir.path() / "roms").c_str(), 0777);
        options.as_nobody = true;  // with copies of the programs, wherever the checkout is
    }
    // This link leads to another link that itself leads nowhere. Given as the second argument, it
    // must be reported after all the failures under roms.
    fs::create_symlink("roms/f-dangling.sfc", dir.path() / "dangling-argument.sfc");
    for (const char *jobs : {"1", "4"}) {
        const RunResult r = run_program({"-j", jobs, "roms", "dangling-argument.sfc"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, scan_lines("roms/a.sfc", a) + scan_lines("roms/c.bin", c));
        EXPECT_EQ(r.err,
                  "zelvohash-scan: roms/b-locked.sfc: Permission denied\n"
                  "zelvohash-scan: roms/closed: Permission denied\n"
                  "zelvohash-scan: roms/e-behind-closed.sfc: Permission denied\n"
                  "zelvohash-scan: roms/f-dangling.sfc: dangling symbolic link\n"
                  "zelvohash-scan: roms/g-loop.sfc: Too many levels of symbolic links\n"
                  "zelvohash-scan: dangling-argument.sfc: dangling symbolic link\n");
    }
}

// Nothing in a name acts on a terminal: control bytes of files, members
// and failing paths come out escaped on either stream, and a list holding
// them checks back OK.
TEST(Scan, ControlBytesInNamesComeOutEscaped) {
    TempDir dir;
    const Bytes a = random_bytes(300, 1);
    const Bytes b = random_bytes(400, 2);
    const Bytes m = ines(16 + bank, 3);
    // "\a" is the bell, byte 0x07, and the letters "del" after it are plain text. The hex escapes
    // end at a character that is no hex digit, such as "." or "[".
    dir.write("roms/bel\adel\x7f.bin", a);
    dir.write("roms/esc\x1b[2J.sfc", b);
    archive_fixtures::make_archive(dir, "roms/set.tar", "tar",
                                   {{"in\x1b]0;title\a.nes", m, false, false}});
    // This folder lies under roms, so any files left in it would add lines of their own to the
    // scan.
    fs::remove_all(dir.path() / "roms/set.tar.src");
    fs::create_symlink("nowhere", dir.path() / "gone\x1b[5m\x01.sfc");
    // True when text holds a control byte other than newline and tab, which separate lines and
    // fields. The cast matters where char is signed: bytes from 0x80 up would be negative and
    // count as below 0x20.
    const auto raw = [](const std::string &text) {
        return std::any_of(text.begin(), text.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return (byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7f;  // fields and lines
        });
    };
    const RunResult r = scan(dir, {"roms", "gone\x1b[5m\x01.sfc"});
    EXPECT_EQ(r.status, 1);
    std::string expected =
        scan_lines("roms/bel\adel\x7f.bin", a) + scan_lines("roms/esc\x1b[2J.sfc", b);
    for (const std::string &line : scan_line_list("in\x1b]0;title\a.nes", m)) {
        // A tab within a name is escaped, so the last real tab is the one before the name. The
        // archive's path goes in there: HASH, LABEL, member becomes HASH, LABEL, roms/set.tar,
        // member, and the newline stays at the end.
        const size_t tab = line.rfind('\t');
        expected += line.substr(0, tab + 1) + "roms/set.tar\t" + line.substr(tab + 1);
    }
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "zelvohash-scan: gone\\x1b[5m\\x01.sfc: dangling symbolic link\n");
    EXPECT_FALSE(raw(r.out) || raw(r.err));

    // The dangling argument failed and left no line in the output, so checking this list ends with
    // 0 although the scan ended with 1.
    dir.write("list", text_bytes(r.out));
    const RunResult check = scan(dir, {"--check", "list"});
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out,
              "roms/bel\\x07del\\x7f.bin: OK\n"
              "roms/esc\\x1b[2J.sfc: OK\n"
              "roms/set.tar: in\\x1b]0;title\\x07.nes: OK\n");
    EXPECT_FALSE(raw(check.out) || raw(check.err));
    // The file is removed by its real name, while the report below must show it escaped.
    fs::remove(dir.path() / "roms/esc\x1b[2J.sfc");
    const RunResult missing = scan(dir, {"--check", "list"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("roms/esc\\x1b[2J.sfc: MISSING\n"), std::string::npos);
    EXPECT_FALSE(raw(missing.out) || raw(missing.err));
}

TEST(Scan, CheckFindsChangedMissingAndMalformed) {
    TempDir dir;
    std::vector<File> files = collection();
    write_collection(dir, files);
    const RunResult first = scan(dir, {"roms"});
    ASSERT_EQ(first.status, 0);
    dir.write("list", text_bytes(first.out));

    {
        SCOPED_TRACE("unchanged");
        const RunResult r = scan(dir, {"--check", "list"});
        std::string expected;
        for (const File &f : files) {
            // The empty file gets no verdict, which is why 8 files written make 7 files checked.
            expected += f.content.empty() ? "" : escaped(f.path) + ": OK\n";
        }
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.err, "zelvohash-scan: 7 files checked: 7 OK, 0 FAILED, 0 MISSING\n");
    }

    // One byte flipped, one file gone, one gaining an iNES header, one line edited.
    Bytes flipped = files[2].content;
    // Byte 100 lies behind the header that ines() wrote, so the file still counts as an iNES image
    // while its digests change. Hence all three labels fail, NES included.
    flipped[100] ^= 1;
    dir.write(files[2].path, flipped);
    fs::remove(dir.path() / files[4].path);
    Bytes headed = files[7].content;
    // The header replaces the first 8 of the 64 bytes, so the digests already in the list change,
    // and the file gains an NES line the list does not have.
    put_ines_header(headed, 1);
    dir.write(files[7].path, headed);
    std::vector<std::string> lines = split_lines(first.out);
    lines[0] = "not a line of the scan\n";
    std::string list;
    for (const std::string &l : lines) {
        list += l;
    }
    dir.write("list", text_bytes(list));
    for (const bool from_stdin : {false, true}) {
        SCOPED_TRACE(from_stdin ? "standard input" : "file");
        RunOptions options;
        if (from_stdin) {
            // The child opens its standard input before it changes folder, so this has to be a
            // full path, while "list" as an argument is found from the scratch folder.
            options.stdin_path = (dir.path() / "list").string();
        }
        const RunResult r = scan(dir, {"--check", from_stdin ? "-" : "list"}, options);
        EXPECT_EQ(r.status, 1);
        // The edited line was the first file's Genesis line: a line the list
        // lacks is no failure, and neither is the NES line the last file gained.
        EXPECT_EQ(r.out, escaped(files[0].path) + ": OK\n" + escaped(files[1].path) + ": OK\n" +
                             escaped(files[2].path) + ": FAILED (SNES, NES, plain MD5)\n" +
                             escaped(files[4].path) + ": MISSING\n" + escaped(files[5].path) +
                             ": OK\n" + escaped(files[6].path) + ": OK\n" + escaped(files[7].path) +
                             ": FAILED (Genesis, plain MD5)\n");
        const std::string where = from_stdin ? "standard input" : "list";
        // The counts add up to the 7 files with lines: indexes 0, 1, 5 and 6 are OK, 2 and 7
        // FAILED and 4 is MISSING. The malformed line is counted apart from them.
        EXPECT_EQ(r.err, "zelvohash-scan: " + where + ":1: malformed line\n" + forms_hint(where) +
                             "zelvohash-scan: 7 files checked: 4 OK, 2 FAILED, 1 MISSING; "
                             "1 malformed line\n");
    }
}

TEST(Scan, ProgressOnATerminalIsClearedAtTheEnd) {
    TempDir dir;
    std::string expected;
    for (int i = 0; i < 20; i++) {
        const std::string name = "roms/image" + std::to_string(100 + i) + ".sfc";
        const Bytes content = random_bytes(1000, static_cast<uint32_t>(i));
        dir.write(name, content);
        expected += scan_lines(name, content);
    }
    const Terminal terminal;
    RunOptions options;
    options.stderr_path = terminal.path();
    const RunResult r = scan(dir, {"-j", "2", "roms"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);  // standard output is no terminal: lines only
    std::string shown;
    terminal.read_into(shown);
    shown = without_wrapper_notices(shown);
    EXPECT_NE(shown.find("/20 files, "), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("\r\x1b[K")) << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
}

// Stopped midway, from the keyboard or by a kill, the run clears its
// progress line before the signal ends it as it would have.
TEST(Scan, ProgressOnATerminalIsClearedWhenTheRunIsStopped) {
    TempDir dir;
    // A file of holes, read at once but digested by one chain for seconds:
    // far longer than the wait for the first progress line.
    dir.write("roms/a.sfc", random_bytes(1000, 1));
    ASSERT_EQ(truncate(dir.write("roms/holes.bin", {}).c_str(), off_t{4} << 30), 0);
    const Terminal terminal;
    std::string shown;
    std::atomic<bool> ended{false};
    std::thread watcher;
    RunOptions options;
    options.stderr_path = terminal.path();
    options.stdout_path = (dir.path() / "out").string();
    options.started = [&](pid_t pid) {
        watcher = std::thread([&, pid] {
            bool sent = false;
            while (!ended) {
                const bool any = terminal.read_into(shown);
                if (!sent && shown.find(" files, ") != std::string::npos) {
                    (void)kill(pid, SIGINT);
                    sent = true;
                }
                if (!any) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });
    };
    const RunResult r = scan(dir, {"-j", "1", "roms"}, options);
    ended = true;
    watcher.join();
    terminal.read_into(shown);
    EXPECT_EQ(r.status, -1);  // ended by the signal, as without the handler
    // The last progress line is cleared; a wrapper (valgrind) may speak after.
    const std::string line_end = " left\x1b[K";
    const size_t last = shown.rfind(line_end);
    ASSERT_NE(last, std::string::npos) << shown;
    EXPECT_EQ(shown.substr(last + line_end.size(), 4), "\r\x1b[K") << shown;
}

TEST(Scan, BadCommandLines) {
    TempDir dir;
    // Leading zeros change nothing: "0000" is refused as 0 is, and "01025" as a number too large.
    // Option values that are missing or empty, a second --check and an empty command line are
    // refused as well.
    const std::vector<std::vector<std::string>> cases = {
        {"-j", "0", "roms"},
        {"-j", "x", "roms"},
        {"-j"},
        {"-j", "99999", "roms"},
        {"--frobnicate", "roms"},
        {},
        {"--check"},
        {"--check=", "roms"},
        {"--check", "-", "--check=-"},
        {"-j", "0000", "roms"},
        {"-j", "01025", "roms"},
        {"--include=", "roms"},
        {"--quiet", "roms"},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args) {
            shown += a + " ";
        }
        SCOPED_TRACE(shown);
        const RunResult r = scan(dir, args);
        // Status 2 marks a wrong command line, apart from the 1 for files that fail. The usage
        // text then goes to standard error, while --help prints it on standard output with status
        // 0.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("Usage: zelvohash-scan"), std::string::npos) << r.err;
    }
    const RunResult version = scan(dir, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("zelvohash-scan ") + ZELVOHASH_VERSION + "\n");
    const RunResult help = scan(dir, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: zelvohash-scan"));
}

}  // namespace
