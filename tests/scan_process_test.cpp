// zelvohash-scan as a process among others: descriptor limits, signals, a
// reader that stops early, a list too long to hold, and a tree changed under
// a running scan.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "scan_support.hpp"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A scanner started in the background, its streams into files.
struct Started {
    // -1 when fork failed. Otherwise the test that started the scan has to reap it with waitpid,
    // which also gives it the exit status or the signal.
    pid_t pid;
    fs::path out, err;
};

// Forks and returns at once in the parent. The child points its streams at the two files, enters
// the folder so that relative arguments name things inside it, and becomes the scanner. A failed
// setup ends with 126 and a failed execv with 127, so neither can pass for the scanner's own 0 or
// 1.
Started start_scan(const TempDir &dir, const std::vector<std::string> &args) {
    Started s{-1, dir.path() / "stdout", dir.path() / "stderr"};
    s.pid = fork();
    if (s.pid == 0) {
        const int o = open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.path().c_str()) != 0) {
            // _exit and not exit: the child holds a copy of the test program's stdio buffers and
            // exit handlers, which must not run a second time.
            _exit(126);
        }
        std::vector<std::string> all = {scan_program_path()};
        all.insert(all.end(), args.begin(), args.end());
        // The pointers lead into the strings of `all`, so that vector has to be complete before
        // the first one is taken: growing it later could move the strings and leave the pointers
        // dangling.
        std::vector<char *> argv;
        for (auto &a : all) {
            argv.push_back(a.data());
        }
        // execv finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return s;
}

// Waits until the process has the file open; false if it never does.
bool wait_until_open(pid_t pid, const fs::path &file) {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    // At least 20 seconds in all, 20000 tries with a sleep of 1 ms after each one that finds
    // nothing.
    for (int tries = 0; tries < 20000; tries++) {
        std::error_code ec;
        // The process opens and closes descriptors meanwhile, and may not have begun or may be
        // gone. With the error code a folder that cannot be opened gives an empty loop, and a link
        // that vanished gives an empty path, which matches no file; both just lead to another try.
        for (const auto &fd : fs::directory_iterator(fds, ec)) {
            // The kernel gives the absolute path with links resolved and the comparison is by
            // text, so `file` has to be spelled that way too.
            if (fs::read_symlink(fd.path(), ec) == file) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A sparse file whose hashing takes a while.
void write_big(const fs::path &p) {
    fs::create_directories(p.parent_path());
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // 512 << 20 is 536870912 bytes, 512 MiB. The hole reads as zeros, so hashing has that much to
    // work through although hardly any disk space is taken.
    ASSERT_EQ(ftruncate(fd, off_t{512} << 20), 0);
    close(fd);
}

// Young files are read beside each other in the shared descriptor table;
// settled ones, in a table of their own, whole: a FIFO swapped in once the
// folder was listed, which that one open may open, is read by neither, and
// the bytes waiting in it stay there.
TEST(ScanProcess, NothingOutsideTheTreeIsHashedWhenItChangesMeanwhile) {
    for (const bool settled : {false, true}) {
        SCOPED_TRACE(settled ? "settled files" : "young files");
        TempDir dir;
        dir.write("outside/secret.dat", random_bytes(100, 1));
        write_big(dir.path() / "roms/0-big.dat");
        std::string small;
        for (int i = 0; i < 100; i++) {
            const std::string name = "roms/f" + std::to_string(100 + i) + ".dat";
            const Bytes content = random_bytes(50, static_cast<uint32_t>(i));
            dir.write(name, content);
            small += scan_lines(name, content);
        }
        dir.write("roms/vanishes.dat", random_bytes(10, 2));
        dir.write("roms/will-be-fifo.dat", random_bytes(10, 3));
        dir.write("roms/z-folder/inside.dat", random_bytes(10, 4));
        if (settled) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        const Started s = start_scan(dir, {"-j", "1", "roms"});
        // The folder's names are read once the big file is being hashed, and
        // more than a worker's window (64) of them are handed over only after it.
        ASSERT_TRUE(wait_until_open(s.pid, dir.path() / "roms/0-big.dat"));
        fs::remove(dir.path() / "roms/vanishes.dat");
        const fs::path fifo = dir.path() / "roms/will-be-fifo.dat";
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        const int held = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(held, 0);
        const std::string waiting = "NES\x1a bytes a reader would take";
        ASSERT_EQ(write(held, waiting.data(), waiting.size()),
                  static_cast<ssize_t>(waiting.size()));
        fs::rename(dir.path() / "roms/z-folder", dir.path() / "moved-away");
        fs::create_symlink("../outside", dir.path() / "roms/z-folder");
        int status = 0;
        ASSERT_EQ(waitpid(s.pid, &status, 0), s.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        const std::string out = slurp(s.out);
        EXPECT_TRUE(out.ends_with(small)) << out;
        EXPECT_EQ(out.find("secret"), std::string::npos);
        EXPECT_EQ(out.find("inside"), std::string::npos);
        EXPECT_EQ(slurp(s.err),
                  "zelvohash-scan: roms/vanishes.dat: No such file or directory\n"
                  "zelvohash-scan: roms/will-be-fifo.dat: no longer a regular file\n"
                  "zelvohash-scan: roms/z-folder: replaced by a link or a file during the walk; "
                  "not entered\n");
        std::string back(waiting.size() + 1, '\0');
        EXPECT_EQ(read(held, back.data(), back.size()), static_cast<ssize_t>(waiting.size()));
        back.resize(waiting.size());
        EXPECT_EQ(back, waiting);
        close(held);
    }
}

// Small files are read whole on threads with descriptor tables of their own
// where the system grants one and a copy of each folder's descriptor, and
// opened in the shared table where it refuses either (a container's
// seccomp, an older kernel): every file gives its lines either way, from
// the empty one to one past the largest read whole, a link among them, and
// the FIFO beside them is never read.
TEST(ScanProcess, SmallFilesGiveTheirLinesWithTablesOfTheirOwnOrWithout) {
    TempDir dir;
    std::string expected;
    std::vector<int> fifos;
    const std::string waiting = "bytes a reader would take";
    for (const std::string folder : {"a", "b"}) {
        const std::vector<size_t> sizes = {0, 1, 200, 4096, 65535, 65536, 65537, 300000};
        Bytes linked;
        for (size_t i = 0; i < 60; i++) {
            const std::string name = "roms/" + folder + "/f" + std::to_string(100 + i);
            const Bytes content =
                random_bytes(i < sizes.size() ? sizes[i] : 50 + 37 * i,
                             static_cast<uint32_t>(i) + (folder == "a" ? 0u : 1000u));
            dir.write(name, content);
            expected += scan_lines(name, content);
            linked = i == 3 ? content : linked;
        }
        fs::create_symlink("f103", dir.path() / "roms" / folder / "link");
        expected += scan_lines("roms/" + folder + "/link", linked);
        const fs::path fifo = dir.path() / "roms" / folder / "pipe";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        fifos.push_back(open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        ASSERT_GE(fifos.back(), 0);
        ASSERT_EQ(write(fifos.back(), waiting.data(), waiting.size()),
                  static_cast<ssize_t>(waiting.size()));
    }
    // Settled, so that the small files are read whole.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const std::string calls = "close_range,pidfd_open,pidfd_getfd";
    const struct {
        std::string refused;  // the call made to fail; empty: none
        std::string error;
    } cases[] = {
        {"", ""}, {"close_range", "EPERM"}, {"pidfd_open", "ENOSYS"}, {"pidfd_getfd", "EPERM"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refused.empty() ? "nothing refused" : c.refused);
        // A trace per thread: lines of threads calling at once are whole.
        const fs::path traces = dir.path() / "traces";
        RunOptions options;
        options.prefix = {"strace", "-ff",           "-qq", "-o", (traces / "t").string(),
                          "-e",     "trace=" + calls};
        if (!c.refused.empty()) {
            options.prefix.insert(options.prefix.end(),
                                  {"-e", "inject=" + c.refused + ":error=" + c.error});
        }
        for (const std::string jobs : {"1", "2", "15"}) {
            SCOPED_TRACE("-j " + jobs);
            fs::remove_all(traces);
            fs::create_directory(traces);
            const RunResult r = scan(dir, {"-j", jobs, "roms"}, options);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, expected);
            std::vector<std::string> lines;
            for (const auto &t : fs::directory_iterator(traces)) {
                const std::vector<std::string> more = split_lines(slurp(t.path()));
                lines.insert(lines.end(), more.begin(), more.end());
            }
            const auto any = [&](auto &&pred) {
                return std::any_of(lines.begin(), lines.end(), pred);
            };
            const auto copy = [](const std::string &l) { return l.starts_with("pidfd_getfd("); };
#ifdef ZELVO_UNDER_TSAN
            const bool loaders = false;  // they refuse under ThreadSanitizer (loader.cpp)
#else
            const bool loaders = true;
#endif
            if (loaders && c.refused.empty()) {
                // The loaders ran: each took a copy of a folder's descriptor.
                EXPECT_TRUE(any([](const std::string &l) {
                    return l.find("CLOSE_RANGE_UNSHARE) = 0") != std::string::npos;
                }));
                EXPECT_TRUE(any(copy));
                EXPECT_FALSE(any([&](const std::string &l) {
                    return copy(l) && l.find(" = -1") != std::string::npos;
                }));
            } else if (loaders) {
                EXPECT_TRUE(any([](const std::string &l) {
                    return l.find("(INJECTED)") != std::string::npos;
                }));
            }
        }
    }
    for (const int fd : fifos) {
        std::string back(waiting.size() + 1, '\0');
        EXPECT_EQ(read(fd, back.data(), back.size()), static_cast<ssize_t>(waiting.size()));
        close(fd);
    }
}

TEST(ScanProcess, SigtermEndsAScan) {
    TempDir dir;
    write_big(dir.path() / "roms/0-big.dat");
    const Started s = start_scan(dir, {"-j", "2", "roms"});
    ASSERT_TRUE(wait_until_open(s.pid, dir.path() / "roms/0-big.dat"));
    ASSERT_EQ(kill(s.pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(s.pid, &status, 0), s.pid);
    // The scan has to die of the signal itself. Catching it and exiting with some status would
    // fail here, since WIFSIGNALED is then false.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// Deep enough and wide enough that folders must be given back and opened again.
std::string write_tree(const TempDir &dir) {
    // Writes the tree and returns the list a scan of it should print, in walk order. Eight nested
    // folders hold a.dat and z.dat, and twelve folders w10 to w21 hold two files each: 16 + 24 =
    // 40 files, the count the audits' summaries expect.
    std::string expected;
    // The z.dat lines, outermost folder first. In each folder "m" sorts before "z.dat", so a walk
    // reaches these files on its way back up, deepest first, and the lines are added in reverse.
    std::vector<std::string> after;
    std::string folder = "roms";
    for (int depth = 0; depth < 8; depth++) {
        const Bytes a = random_bytes(100, static_cast<uint32_t>(depth));
        const Bytes z = random_bytes(200, static_cast<uint32_t>(depth + 100));
        dir.write(folder + "/a.dat", a);
        dir.write(folder + "/z.dat", z);
        expected += scan_lines(folder + "/a.dat", a);
        after.push_back(scan_lines(folder + "/z.dat", z));
        folder += "/m";
    }
    // roms/z.dat comes after the wide folders below.
    for (auto it = after.rbegin(); it + 1 != after.rend(); ++it) {
        expected += *it;
    }
    for (int i = 0; i < 12; i++) {
        for (const char *name : {"/x.dat", "/y.lnx"}) {
            const std::string path = "roms/w" + std::to_string(10 + i) + name;
            const Bytes content = random_bytes(700, static_cast<uint32_t>(i + 300));
            dir.write(path, content);
            expected += scan_lines(path, content);
        }
    }
    // The front is the line of roms/z.dat, last of all because "z" sorts after the w folders.
    return expected + after.front();
}

TEST(ScanProcess, FewDescriptorsAreEnough) {
    TempDir dir;
    const std::string expected = write_tree(dir);
    // Kept beside roms and not in it, as the audit would otherwise meet the list itself as a file
    // it does not name.
    dir.write("list", text_bytes(expected));
    RunOptions options;
    options.cwd = dir.path();
    options.program = "/bin/sh";
    for (const char *limit : {"16", "24", "25", "32"}) {
        for (const char *jobs : {"1", "64"}) {
            SCOPED_TRACE(std::string(limit) + " descriptors, -j " + jobs);
            // After -c and the script, sh takes the next argument as $0, here the scanner, and the
            // rest as "$@". The limit is set in the shell and lives on through exec.
            const std::string script = std::string("ulimit -n ") + limit + "; exec \"$0\" \"$@\"";
            RunResult r =
                run_program({"-c", script, scan_program_path(), "-j", jobs, "roms"}, options);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, expected);
            r = run_program({"-c", script, scan_program_path(), "-j", jobs, "--quiet", "--check",
                             "list", "roms"},
                            options);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err,
                      "zelvohash-scan: 40 files checked: 40 OK, 0 FAILED, 0 MISSING, 0 MOVED, "
                      "0 NEW\n");
        }
    }
}

// Threads are limited like descriptors: under a process limit the scan and
// the audit go on with the workers they could start and say so once; with
// none, they stop with the cause. A user of its own, so that no other
// process counts against the limit.
TEST(ScanProcess, AProcessLimitLeavesFewerWorkers) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run under a user of its own";
    }
    TempDir dir;
    const std::string expected = write_tree(dir);
    dir.write("list", text_bytes(expected));
    chmod(dir.path().c_str(), 0755);
    // A copy it can reach whatever the modes of the build's folders.
    fs::copy_file(scan_program_path(), dir.path() / "scanner");
    const std::string user = std::to_string(40000 + getpid() % 20000);
    RunOptions options;
    options.cwd = dir.path();
    options.program = (dir.path() / "scanner").string();
    options.prefix_unprivileged = true;
    // "zelvohash-scan: N of 15 worker threads started (...); going on with those"
    const auto fewer = [](const std::string &text) {
        const std::string head = "zelvohash-scan: ";
        const std::string tail =
            " of 15 worker threads started (Resource temporarily unavailable); going on with "
            "those\n";
        if (!text.starts_with(head) || !text.ends_with(tail) ||
            text.size() <= head.size() + tail.size()) {
            return false;
        }
        const std::string n = text.substr(head.size(), text.size() - head.size() - tail.size());
        return std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    for (const char *nproc : {"1", "3"}) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
        if (std::string(nproc) == "1") {
            continue;  // its runtime's own thread would be refused first
        }
#endif
#endif
        SCOPED_TRACE(std::string("--nproc=") + nproc);
        options.prefix = {"prlimit",         "--nproc=" + std::string(nproc),
                          "setpriv",         "--reuid=" + user,
                          "--regid=" + user, "--clear-groups"};
        const RunResult scanned = run_program({"-j", "15", "roms"}, options);
        const RunResult audited = run_program({"-j", "15", "--check", "list", "roms"}, options);
        if (std::string(nproc) == "1") {
            for (const RunResult *r : {&scanned, &audited}) {
                EXPECT_EQ(r->status, 1);
                EXPECT_EQ(r->out, "");
                EXPECT_EQ(r->err,
                          "zelvohash-scan: cannot start a worker thread: Resource temporarily "
                          "unavailable\n");
            }
            continue;
        }
        EXPECT_EQ(scanned.status, 0);
        EXPECT_EQ(scanned.out, expected);
        EXPECT_TRUE(fewer(scanned.err)) << scanned.err;
        EXPECT_EQ(audited.status, 0);
        const std::string summary =
            "zelvohash-scan: 40 files checked: 40 OK, 0 FAILED, 0 MISSING, 0 MOVED, 0 NEW\n";
        ASSERT_GT(audited.err.size(), summary.size());
        EXPECT_TRUE(audited.err.ends_with(summary)) << audited.err;
        EXPECT_TRUE(fewer(audited.err.substr(0, audited.err.size() - summary.size())))
            << audited.err;
    }
}

// Under a memory limit too few threads start, or memory runs out later:
// the run goes on with what it has or stops with the cause, never aborts,
// and a status of 0 comes only with every line.
TEST(ScanProcess, AMemoryLimitNeverAbortsTheScan) {
#ifdef ZELVO_UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizers reserve more address space than any such limit";
#endif
    TempDir dir;
    const std::string expected = write_tree(dir);
    RunOptions options;
    options.cwd = dir.path();
    for (const char *kib : {"60000", "100000", "150000", "200000", "400000"}) {
        SCOPED_TRACE(std::string("--as ") + kib + " KiB");
        options.prefix = {"prlimit", "--as=" + std::string(kib) + "000"};
        options.program = scan_program_path();
        const RunResult r = run_program({"-j", "15", "roms"}, options);
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
        if (r.status == 0) {
            EXPECT_EQ(r.out, expected);
        } else {
            // Where the limit falls within a few pages of what the program
            // maps, the system may refuse a folder's open instead, which is
            // named as any other that cannot be read.
            EXPECT_TRUE(r.err.ends_with("zelvohash-scan: out of memory\n") ||
                        r.err.starts_with("zelvohash-scan: cannot start a worker thread: ") ||
                        r.err.ends_with("zelvohash-scan: roms: Cannot allocate memory\n"))
                << r.err;
        }
    }
}

TEST(ScanProcess, AReaderThatStopsEarlyEndsTheScan) {
    TempDir dir;
    std::string first;
    for (int i = 0; i < 2000; i++) {
        // Five digits throughout, f10000 to f11999, so the first file written is also the first
        // one listed.
        const std::string path = "roms/f" + std::to_string(10000 + i) + ".dat";
        const Bytes content = random_bytes(10, static_cast<uint32_t>(i));
        dir.write(path, content);
        if (i == 0) {
            first = scan_lines(path, content);
        }
    }
    RunOptions options;
    options.cwd = dir.path();
    options.program = "/bin/bash";
    // bash for its PIPESTATUS, which holds the scanner's own status where $? would give that of
    // head. A death by signal 13, SIGPIPE, is reported as 128 + 13 = 141.
    const RunResult r = run_program(
        {"-c", "\"$0\" roms | head -1; echo \"${PIPESTATUS[0]}\" >&2", scan_program_path()},
        options);
    EXPECT_EQ(r.out, first);
    EXPECT_EQ(r.err, "141\n");  // ended by SIGPIPE, not after hashing the rest
}

TEST(ScanProcess, AListLineOfAGibibyteTakesLittleMemory) {
    TempDir dir;
    const Bytes content = random_bytes(100, 1);
    dir.write("small.dat", content);
    const std::string claim = scan_lines("small.dat", content);
    const std::string script = "{ printf '%s\\tplain MD5\\t' " + claim.substr(0, 32) +
                               "; head -c 1073741824 /dev/zero | tr '\\0' a; printf '\\n%s' '" +
                               claim + "'; } | exec \"$0\" --check -";
    const fs::path out = dir.path() / "out", err = dir.path() / "err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.path().c_str()) != 0) {
            _exit(126);
        }
        execl("/bin/sh", "sh", "-c", script.c_str(), scan_program_path().c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    // No list holds such a line: the run stops there, as soon as it passes 1 MiB.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    EXPECT_EQ(slurp(out), "");
    EXPECT_EQ(slurp(err),
              "zelvohash-scan: standard input: line 1, column 1048577: a line longer than 1 MiB: "
              "not a list\n");
    EXPECT_LE(usage.ru_maxrss, 64 * 1024);  // KiB: a memory bound, not a time
}

TEST(ScanProcess, AnUnknownKernelStopsBeforeTheScan) {
    TempDir dir;
    dir.write("roms/a.dat", random_bytes(10, 1));
    RunOptions options;
    options.cwd = dir.path();
    options.program = "/bin/sh";
    const struct {
        const char *setting, *error;
    } cases[] = {
        {"ZELVOHASH_KERNEL=nonesuch",
         "ZELVOHASH_KERNEL=nonesuch: unknown kernel 'nonesuch' (scalar, avx2, avx512)"},
        {"ZELVOHASH_CRC32=nonesuch",
         "ZELVOHASH_CRC32=nonesuch: unknown CRC-32 kernel (portable, pclmul, vpclmul)"},
    };
    for (const auto &c : cases) {
        const RunResult r = run_program(
            {"-c", std::string(c.setting) + " exec \"$0\" roms", scan_program_path()}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("zelvohash-scan: ") + c.error + "\n");
    }
}

}  // namespace
