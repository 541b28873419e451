// Faults, races and special files: a line is right or absent. Status 0 means
// every line that applies was printed and each is right; any other status
// comes with its cause on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;

// Empty when the run kept the promise, given the lines of every version the
// file had during it: status 0 with no message and exactly the lines of one
// version, or another status with a message and the first lines of one
// version at most. Lines of two versions in one run break it.
std::string broken_promise(const RunResult &r,
                           const std::vector<std::vector<std::string>> &versions) {
    if (r.timed_out) {
        return "timed out";
    }
    const std::vector<std::string> got = split_lines(r.out);
    bool whole = false;
    bool begun = false;
    for (const auto &v : versions) {
        whole = whole || got == v;
        begun = begun || (got.size() <= v.size() && std::equal(got.begin(), got.end(), v.begin()));
    }
    const std::string status = "status " + std::to_string(r.status);
    if (!(r.status == 0 ? whole : begun)) {
        return status + " with lines of no one version:\n" + r.out;
    }
    if (r.status == 0 && !r.err.empty()) {
        return status + " with a message: " + r.err;
    }
    if (r.status != 0 && r.err.empty()) {
        return status + " without a message";
    }
    return "";
}

struct Fixture {
    std::string name;
    Bytes content;
};

Bytes with_ines(Bytes image, uint8_t banks, uint8_t flags6 = 0) {
    put_ines_header(image, banks);
    image[6] = flags6;
    return image;
}

// Every call of these that the program makes after its readability check
// fails once, in turn. The error is one the call can really give.
const std::map<std::string, std::string> injected = {
    {"openat", "EACCES"}, {"newfstatat", "ENOENT"}, {"fcntl", "EBADF"},
    {"lseek", "EIO"},     {"read", "EIO"},
};

// A file whose times lie in an earlier clock tick than its read lets the
// whole-file methods share that read, and one that has been left alone for a
// tenth of a second needs no watch, so every run makes the same calls.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

// Runs under strace, its trace written to `log`, with address-space
// randomisation off: the sanitizers' runtime reads the process's memory map,
// whose length would otherwise move the ordinals of the calls from run to run.
// Given a call, only that call is traced, and `inject` (strace's words, as
// "error=EIO:when=3") says how it fails or waits.
RunOptions under_strace(const std::string &log, const std::string &call = "",
                        const std::string &inject = "") {
    RunOptions options;
    options.prefix = {"setarch", "-R", "strace", "-qq", "-o", log};
    if (!call.empty()) {
        options.prefix.insert(options.prefix.end(),
                              {"-e", "trace=" + call, "-e", "inject=" + call + ":" + inject});
    }
    return options;
}

std::string failing(const std::string &error, int when) {
    return "error=" + error + ":when=" + std::to_string(when);
}

// Traces a clean run: for each call of `injected`, how many the run made
// before and after its check of the path.
std::map<std::string, std::pair<int, int>> trace_calls(const TempDir &dir, const std::string &name,
                                                       const std::vector<std::string> &right) {
    const fs::path log = dir.path() / "trace.txt";
    EXPECT_EQ(broken_promise(run_in(dir, {name}, under_strace(log.string())), {right}), "");
    std::map<std::string, std::pair<int, int>> calls;
    bool checked = false;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        checked = checked || line.starts_with("access(\"" + name + "\"");
        const std::string call = line.substr(0, line.find('('));
        if (injected.contains(call)) {
            (checked ? calls[call].second : calls[call].first)++;
        }
    }
    EXPECT_TRUE(checked);
    return calls;
}

TEST(Faults, EveryFailingCallEndsTheRunOrIsHarmless) {
    TempDir dir;
    const Fixture fixtures[] = {
        {"game.sfc", with_ines(random_bytes(40000, 1), 2)},
        {"game.lnx", with_ines(random_bytes(3000, 2), 1, 0x04)},
        {"game.nes", with_ines(random_bytes(16 + 300000, 3), 16)},
        {"image", random_bytes(5000, 4)},
    };
    int runs = 0;
    for (const Fixture &f : fixtures) {
        SCOPED_TRACE(f.name);
        dir.write(f.name, f.content);
        settle();
        const std::vector<std::string> right = model::lines(f.name, f.content);
        ASSERT_GE(right.size(), 1u);

        const auto calls = trace_calls(dir, f.name, right);
        for (const auto &[call, counts] : calls) {
            for (int n = counts.first + 1; n <= counts.first + counts.second; n++) {
                SCOPED_TRACE(call + " #" + std::to_string(n));
                const RunOptions options =
                    under_strace("/dev/null", call, failing(injected.at(call), n));
                EXPECT_EQ(broken_promise(run_in(dir, {f.name}, options), {right}), "");
                runs++;
            }
        }
    }
    RecordProperty("runs", runs);
}

TEST(Faults, ReadErrorNamesTheMethodThatRead) {
    TempDir dir;
    const Bytes image = with_ines(random_bytes(40000, 8), 2);
    dir.write("game.sfc", image);
    settle();
    const std::vector<std::string> right = model::lines("game.sfc", image);
    // The reads of the run itself: SNES (whole file), NES header, NES banks;
    // the plain MD5 line shares the SNES read.
    const auto reads = trace_calls(dir, "game.sfc", right).at("read");
    ASSERT_EQ(reads.second, 3);
    const struct {
        int read;
        size_t lines_before;
        const char *prefix;
    } cases[] = {
        {1, 0, "zelvo_eval_md5()"}, {2, 1, "zelvo_hash_nes()"}, {3, 1, "zelvo_eval_md5()"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefix);
        const RunResult r =
            run_in(dir, {"game.sfc"},
                   under_strace("/dev/null", "read", failing("EIO", reads.first + c.read)));
        std::string before;
        for (size_t i = 0; i < c.lines_before; i++) {
            before += right[i];
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(c.prefix) + ": Input/output error\n");
        EXPECT_EQ(r.out, before);
    }
}

// A child process that changes the file under the program until stopped.
class Meddler {
  public:
    template <class F>
    explicit Meddler(F body) : pid_(fork()) {
        if (pid_ == 0) {
            for (;;) {
                body();
            }
        }
    }
    ~Meddler() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Meddler(const Meddler &) = delete;
    Meddler &operator=(const Meddler &) = delete;

  private:
    pid_t pid_;
};

TEST(Races, RenamedAndReplacedWhileHashed) {
    TempDir dir;
    // Two versions that differ in every line, the NES header included.
    const Bytes a = with_ines(random_bytes(32 * 1024, 5), 2);
    const Bytes b = with_ines(random_bytes(32 * 1024 + 7, 6), 1);
    dir.write("a", a);
    dir.write("b", b);
    dir.write("game.nes", a);
    const std::vector<std::vector<std::string>> versions = {model::lines("game.nes", a),
                                                            model::lines("game.nes", b)};
    const fs::path game = dir.path() / "game.nes";
    const fs::path away = dir.path() / "away";
    const fs::path next = dir.path() / "next";
    int failed = 0;
    {
        // Pauses between the steps leave some runs whole, so both outcomes occur.
        Meddler meddler([&] {
            for (const char *version : {"a", "b"}) {
                rename(game.c_str(), away.c_str());
                rename(away.c_str(), game.c_str());
                std::this_thread::sleep_for(std::chrono::microseconds(700));
                (void)!link((dir.path() / version).c_str(), next.c_str());
                rename(next.c_str(), game.c_str());
                std::this_thread::sleep_for(std::chrono::microseconds(700));
            }
        });
        for (int i = 0; i < 300; i++) {
            const RunResult r = run_in(dir, {"game.nes"});
            ASSERT_EQ(broken_promise(r, versions), "") << "run " << i;
            failed += r.status != 0;
        }
    }
    RecordProperty("failed_runs", failed);
}

// A writer rewriting the file in place, same size, without pause: many of
// its writes fall within the clock tick of a read and leave the size and
// times as they were. Where the system has inotify each run still gives one
// version's lines or reports the change; zelvohash and the scanner alike.
TEST(Races, RewrittenInPlaceWithinOneTick) {
    TempDir dir;
    const Bytes a = with_ines(random_bytes(64 * 1024, 21), 2);
    const Bytes b = with_ines(random_bytes(64 * 1024, 22), 2);
    dir.write("game.nes", a);
    const fs::path game = dir.path() / "game.nes";
    const int probe = inotify_init1(IN_CLOEXEC);
    if (probe < 0) {
        GTEST_SKIP() << "no inotify here: a write within one tick cannot be seen";
    }
    close(probe);
    std::vector<std::string> scan_a, scan_b;
    for (const auto &[lines, image] : {std::pair{&scan_a, &a}, std::pair{&scan_b, &b}}) {
        for (const std::string &line : model::lines("game.nes", *image)) {
            const size_t colon = line.find(": ");
            lines->push_back(line.substr(colon + 2, 32) + "\t" + line.substr(0, colon) +
                             "\tgame.nes\n");
        }
    }
    const std::vector<std::vector<std::string>> versions = {model::lines("game.nes", a),
                                                            model::lines("game.nes", b)};
    RunOptions scanner;
    scanner.program = scan_program_path();
    ASSERT_EQ(broken_promise(run_in(dir, {"game.nes"}, scanner), {scan_a}), "");
    int changed = 0;
    {
        Meddler meddler([&] {
            const int fd = open(game.c_str(), O_WRONLY | O_CLOEXEC);
            for (;;) {
                for (const Bytes *v : {&a, &b}) {
                    (void)!pwrite(fd, v->data(), v->size(), 0);
                }
            }
        });
        // Side by side: a watched run waits some milliseconds for the system
        // to retire its watch as it ends.
        std::mutex mutex;
        std::vector<std::string> broken;
        std::vector<std::thread> runners;
        for (int t = 0; t < 25; t++) {
            runners.emplace_back([&] {
                for (int i = 0; i < 20; i++) {
                    const RunResult r = run_in(dir, {"game.nes"});
                    const RunResult s = run_in(dir, {"game.nes"}, scanner);
                    const std::string why = broken_promise(r, versions);
                    const std::string scan_why = broken_promise(s, {scan_a, scan_b});
                    std::lock_guard lock(mutex);
                    changed += (r.status != 0) + (s.status != 0);
                    if (!why.empty()) {
                        broken.push_back("zelvohash: " + why);
                    }
                    if (!scan_why.empty()) {
                        broken.push_back("scanner: " + scan_why);
                    }
                }
            });
        }
        for (std::thread &t : runners) {
            t.join();
        }
        EXPECT_EQ(broken, std::vector<std::string>{});
    }
    RecordProperty("changed_runs", changed);
}

TEST(Races, TruncatedWhileHashed) {
    TempDir dir;
    const Bytes old_image = with_ines(random_bytes(24 * MiB, 7), 64);  // 1 MiB of banks
    const Bytes new_image(old_image.begin(), old_image.begin() + 512 * 1024);
    const std::vector<std::vector<std::string>> versions = {model::lines("game.sfc", old_image),
                                                            model::lines("game.sfc", new_image)};
    const fs::path game = dir.path() / "game.sfc";
    for (int delay_ms = 0; delay_ms <= 60; delay_ms += 5) {
        SCOPED_TRACE(delay_ms);
        dir.write("game.sfc", old_image);
        const pid_t cutter = fork();
        ASSERT_GE(cutter, 0);
        if (cutter == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            _exit(truncate(game.c_str(), static_cast<off_t>(new_image.size())) == 0 ? 0 : 1);
        }
        const RunResult r = run_in(dir, {"game.sfc"});
        int status = 0;
        waitpid(cutter, &status, 0);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(broken_promise(r, versions), "");
    }
}

// Runs a system tool, through env so that ZELVOHASH_WRAPPER stays off it.
RunResult run_tool(const std::string &tool, const std::vector<std::string> &args) {
    RunOptions options;
    options.prefix = {"env"};
    options.program = tool;
    return run_program(args, options);
}

// A file system that keeps times to the whole second (ext2 with 128-byte
// inodes), from an image mounted for as long as this lives. Where it cannot be
// had (not root, no mkfs.ext2, no loop device), why() says so.
class CoarseTimes {
  public:
    CoarseTimes() {
        if (geteuid() != 0) {
            why_ = "mounting an image needs root";
            return;
        }
        const fs::path image = dir_.path() / "image";
        std::ofstream(image, std::ios::binary).close();
        fs::resize_file(image, 16 * MiB);
        fs::create_directory(mount_);
        const RunResult made = run_tool("mkfs.ext2", {"-q", "-F", "-I", "128", image.string()});
        if (made.status != 0) {
            why_ = "mkfs.ext2 failed: " + made.err;
            return;
        }
        const RunResult mounted =
            run_tool("mount", {"-o", "loop", image.string(), mount_.string()});
        if (mounted.status != 0) {
            why_ = "cannot mount an ext2 image: " + mounted.err;
            return;
        }
        mounted_ = true;
    }
    ~CoarseTimes() {
        if (mounted_ && run_tool("umount", {mount_.string()}).status != 0) {
            run_tool("umount", {"-l", mount_.string()});
        }
    }
    CoarseTimes(const CoarseTimes &) = delete;
    CoarseTimes &operator=(const CoarseTimes &) = delete;
    const std::string &why() const { return why_; }
    const fs::path &path() const { return mount_; }

  private:
    TempDir dir_;
    fs::path mount_ = dir_.path() / "mnt";
    bool mounted_ = false;
    std::string why_;
};

void write_over(const fs::path &p, const Bytes &bytes) {
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// The whole-file read of the SNES line could serve the plain MD5 line too. A
// rewrite in place between them, of the same size and within the same second,
// leaves a file system that keeps times to the second nothing in the times
// that tells the versions apart: the plain MD5 line must come from a read of
// its own, and where the system has inotify the watch on the file, whose
// times lie within the second, tells of the rewrite and ends the run.
TEST(Races, RewriteWithinTheSecondOnCoarseTimesIsReadAgain) {
    const CoarseTimes coarse;
    if (!coarse.why().empty()) {
        GTEST_SKIP() << coarse.why();
    }
    const fs::path game = coarse.path() / "game.sfc";
    const Bytes a = random_bytes(64 * 1024, 31);
    Bytes b = a;
    b[1000] ^= 0xff;
    const std::vector<std::string> lines_a = model::lines("game.sfc", a);
    const std::vector<std::string> lines_b = model::lines("game.sfc", b);
    // The third open of the image, the plain MD5 line's, waits for the rewrite.
    RunOptions options = under_strace("/dev/null", "openat", "delay_enter=600000:when=3");
    options.prefix.insert(options.prefix.end(), {"-P", game.string()});
    for (int attempt = 0; attempt < 3; attempt++) {
        std::this_thread::sleep_until(
            std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) +
            std::chrono::milliseconds(20));
        write_over(game, a);
        struct stat before {};
        ASSERT_EQ(stat(game.c_str(), &before), 0);
        // The rewrite follows the second open, whatever the program took to
        // start: on a busy machine a fixed wait could fall before its first.
        const int opens = inotify_init1(IN_CLOEXEC);
        const bool told = opens >= 0 && inotify_add_watch(opens, game.c_str(), IN_OPEN) >= 0;
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            for (int seen = 0; told && seen < 2;) {
                pollfd ready{opens, POLLIN, 0};
                alignas(inotify_event) char events[4096];
                const ssize_t n =
                    poll(&ready, 1, 10000) == 1 ? read(opens, events, sizeof events) : -1;
                if (n <= 0) {
                    break;
                }
                for (ssize_t at = 0; at < n;) {
                    const auto *e = reinterpret_cast<const inotify_event *>(events + at);
                    seen += (e->mask & IN_OPEN) != 0 ? 1 : 0;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(told ? 150 : 300));
            const int fd = open(game.c_str(), O_WRONLY);
            const bool whole =
                fd >= 0 && pwrite(fd, b.data(), b.size(), 0) == static_cast<ssize_t>(b.size());
            _exit(whole && close(fd) == 0 ? 0 : 1);
        }
        if (opens >= 0) {
            close(opens);
        }
        const RunResult r = run_program({game.string()}, options);
        int status = 0;
        waitpid(writer, &status, 0);
        ASSERT_EQ(status, 0);
        struct stat after {};
        ASSERT_EQ(stat(game.c_str(), &after), 0);
        ASSERT_EQ(before.st_mtim.tv_nsec, 0) << "the file system keeps fine times";
        if (after.st_mtim.tv_sec != before.st_mtim.tv_sec) {
            continue;  // the rewrite fell in the next second, whose time tells it apart
        }
        EXPECT_EQ(broken_promise(r, {lines_a, lines_b}), "");
        const int probe = inotify_init1(IN_CLOEXEC);
        if (probe >= 0) {
            close(probe);
            // The watch runs from the first open, so a slow start may let the
            // NES method's read see the rewrite before the plain MD5 line's.
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.err == "zelvo_eval_md5(): the file changed while it was read\n" ||
                        r.err == "zelvo_hash_nes(): the file changed while it was read\n")
                << r.err;
            return;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> got = split_lines(r.out);
        ASSERT_EQ(got.size(), 2u) << r.out;
        EXPECT_TRUE(got[0] == lines_a[0] || got[0] == lines_b[0]) << got[0];
        EXPECT_EQ(got[1], lines_b[1]) << "the plain MD5 line reused the read before the rewrite";
        return;
    }
    FAIL() << "no rewrite stayed within the second of its file's first version";
}

// How far the process has read the file: the furthest position of its
// descriptors open on it, or -1 when it has none.
long long read_position(pid_t pid, const fs::path &file) {
    const std::string proc = "/proc/" + std::to_string(pid);
    long long pos = -1;
    std::error_code ec;
    for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(it->path(), link_ec) != file) {
            continue;
        }
        std::ifstream info(proc + "/fdinfo/" + it->path().filename().string());
        for (std::string line; std::getline(info, line);) {
            if (line.starts_with("pos:")) {
                pos = std::max(pos, std::stoll(line.substr(4)));
            }
        }
    }
    return pos;
}

// A block rewritten in place, same size, while the file is read: the read
// may have passed it or not, but the run saw two versions and prints no line
// from either.
TEST(Races, OverwrittenInPlaceWhileRead) {
    TempDir dir;
    constexpr size_t size = 64 * model::MiB;
    constexpr size_t block = 4096;
    const Bytes old_image = random_bytes(size, 11);
    dir.write("game.bin", old_image);  // Genesis and plain MD5 share one read
    const fs::path game = fs::canonical(dir.path() / "game.bin");
    const struct {
        const char *what;
        size_t at;
    } cases[] = {{"first block", 0}, {"last block", size - block}};
    int runs = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes new_image = old_image;
        std::for_each(new_image.begin() + static_cast<ptrdiff_t>(c.at),
                      new_image.begin() + static_cast<ptrdiff_t>(c.at + block),
                      [](uint8_t &x) { x = static_cast<uint8_t>(~x); });
        const std::vector<std::vector<std::string>> versions = {
            model::lines("game.bin", old_image), model::lines("game.bin", new_image)};
        // Tried again only when the program was too quick for the writer.
        bool mid_read = false;
        for (int attempt = 0; attempt < 5 && !mid_read; attempt++) {
            dir.write("game.bin", old_image);
            settle();
            std::atomic<bool> done = false;
            std::thread writer;
            RunOptions options;
            options.started = [&](pid_t pid) {
                writer = std::thread([&, pid] {
                    while (!done && read_position(pid, game) < static_cast<long long>(size / 4)) {
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    }
                    if (done) {
                        return;
                    }
                    const int fd = open(game.c_str(), O_WRONLY | O_CLOEXEC);
                    const auto at = static_cast<off_t>(c.at);
                    EXPECT_EQ(pwrite(fd, new_image.data() + c.at, block, at), ssize_t{block});
                    close(fd);
                    // Still reading, so its check of the descriptor comes later.
                    const long long pos = read_position(pid, game);
                    mid_read = pos >= 0 && pos < static_cast<long long>(size);
                });
            };
            const RunResult r = run_in(dir, {"game.bin"}, options);
            done = true;
            if (writer.joinable()) {
                writer.join();
            }
            runs++;
            EXPECT_EQ(broken_promise(r, versions), "");
            if (mid_read) {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, "zelvo_eval_md5(): the file changed while it was read\n");
            }
        }
        EXPECT_TRUE(mid_read) << "the writer never met the program halfway through the file";
    }
    RecordProperty("runs", runs);
}

// Another file renamed over the path once the first method has read it: the
// second method meets it at its look, held there by strace, and ends the
// run. The first line stays, right for the file that was read.
TEST(Races, RenamedOverBetweenMethods) {
    TempDir dir;
    const Bytes a = random_bytes(40000, 12);
    const Bytes b = random_bytes(40000, 13);
    dir.write("game.sfc", a);
    dir.write("b", b);
    settle();
    const std::vector<std::string> right = model::lines("game.sfc", a);
    ASSERT_EQ(right.size(), 2u);  // SNES and plain MD5; the NES method looks but finds no header
    // After the check of the path: the SNES method's look and reopen, then the NES method's look.
    const int nes_look = trace_calls(dir, "game.sfc", right).at("openat").first + 3;

    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (dir.path() / "game.sfc").c_str(), IN_CLOSE_NOWRITE), 0);
    bool renamed = false;
    std::thread renamer([&] {
        // The SNES method closes the file it read.
        pollfd p{watch, POLLIN, 0};
        char events[4096];
        if (poll(&p, 1, 20000) == 1 && read(watch, events, sizeof events) > 0) {
            renamed = rename((dir.path() / "b").c_str(), (dir.path() / "game.sfc").c_str()) == 0;
        }
    });
    const RunOptions options =
        under_strace("/dev/null", "openat", "delay_enter=300000:when=" + std::to_string(nes_look));
    const RunResult r = run_in(dir, {"game.sfc"}, options);
    renamer.join();
    close(watch);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(broken_promise(r, {right, model::lines("game.sfc", b)}), "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, right[0]);
    EXPECT_EQ(r.err, "zelvo_hash_nes(): the file changed while it was read\n");
}

// A child blocked in opening the FIFO for writing: it gets through only if
// a reader opens it.
pid_t blocked_writer(const fs::path &fifo) {
    const pid_t writer = fork();
    if (writer == 0) {
        const int fd = open(fifo.c_str(), O_WRONLY);
        _exit(fd < 0 ? 2 : 3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return writer;
}

// The file and a FIFO trade places all the time: whatever a look finds, a
// FIFO is never opened (a writer waiting for a reader stays waiting), and
// each run gives the file's lines, none, or the changed file's error;
// zelvohash and the scanner (which reopens through a held /proc/self/fd) in turn.
TEST(Races, FifoExchangedWithTheFileIsNeverOpened) {
    TempDir dir;
    const Bytes image = with_ines(random_bytes(5000, 14), 1);
    dir.write("game", image);
    const fs::path game = dir.path() / "game";
    const fs::path other = dir.path() / "other";
    const fs::path held = dir.path() / "held";
    ASSERT_EQ(mkfifo(other.c_str(), 0644), 0);
    ASSERT_EQ(link(other.c_str(), held.c_str()), 0);  // a name that the exchanges leave alone
    const auto exchange = [&] {
        return syscall(SYS_renameat2, AT_FDCWD, game.c_str(), AT_FDCWD, other.c_str(),
                       RENAME_EXCHANGE) == 0;
    };
    if (!exchange()) {
        GTEST_SKIP() << "this file system cannot exchange names";
    }
    const std::vector<std::vector<std::string>> versions = {model::lines("game", image), {}};
    std::vector<std::string> scan_lines;
    for (const std::string &line : model::lines("game", image)) {
        const size_t colon = line.find(": ");
        scan_lines.push_back(line.substr(colon + 2, 32) + "\t" + line.substr(0, colon) +
                             "\tgame\n");
    }
    const std::vector<std::vector<std::string>> scan_versions = {scan_lines, {}};
    pid_t writer = blocked_writer(held);
    int released = 0;
    std::map<std::string, int> outcomes;
    {
        // Pauses between the exchanges leave some runs whole, so every outcome occurs.
        Meddler exchanger([&] {
            exchange();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        });
        for (int i = 0; i < 300; i++) {
            RunOptions options;
            options.timeout_seconds = 10;
            const bool scanner = i % 2 == 1;
            if (scanner) {
                options.program = scan_program_path();
            }
            const RunResult r = run_in(dir, {"game"}, options);
            EXPECT_EQ(broken_promise(r, scanner ? scan_versions : versions), "") << "run " << i;
            outcomes[r.status != 0 ? "failed" : r.out.empty() ? "no line" : "lines"]++;
            if (waitpid(writer, nullptr, WNOHANG) == writer) {
                released++;
                writer = blocked_writer(held);
            }
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(writer, nullptr, WNOHANG) == writer) {
        released++;
    } else {
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    EXPECT_EQ(released, 0) << "a reader opened the FIFO";
    for (const auto &[outcome, count] : outcomes) {
        RecordProperty(outcome, count);
    }
}

TEST(Faults, AddressSpaceLimits) {
#ifdef ZELVO_UNDER_TSAN
    GTEST_SKIP() << "ThreadSanitizer's runtime reserves more address space than any limit here";
#endif
    TempDir dir;
    const Bytes image = with_ines(random_bytes(20000, 9), 1);
    dir.write("game.sfc", image);
    const std::vector<std::string> right = model::lines("game.sfc", image);
    for (int kib = 1000; kib <= 6000; kib += 100) {
        SCOPED_TRACE(kib);
        RunOptions options;
        options.prefix = {"sh", "-c",
                          "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\""};
        EXPECT_EQ(broken_promise(run_in(dir, {"game.sfc"}, options), {right}), "");
    }
}

// What a file that is not a regular one gives: promptly, no line, no message, status 0.
void expect_no_line(const RunResult &r) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(Special, DevicesAreNeverOpened) {
    for (const char *path : {"/dev/null", "/dev/zero", "/dev/tty", "/dev/ptmx"}) {
        if (access(path, R_OK) != 0) {
            continue;
        }
        SCOPED_TRACE(path);
        RunOptions options;
        options.timeout_seconds = 10;
        const RunResult r = run_program({path}, options);
        expect_no_line(r);
    }
}

TEST(Special, TerminalInputIsLeftUnread) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave_path = ptsname(master);
    const int slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    // An iNES header waits in the terminal's input.
    const char waiting[] = "NES\x1a\x01\0\0\0\0\0\0\0\0\0\0\0";
    ASSERT_EQ(write(master, waiting, 16), 16);

    RunOptions options;
    options.timeout_seconds = 10;
    const RunResult r = run_program({slave_path}, options);
    expect_no_line(r);

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char back[32] = {};
    EXPECT_EQ(read(slave, back, sizeof back), 16);
    EXPECT_EQ(std::memcmp(back, waiting, 16), 0);
    close(slave);
    close(master);
}

TEST(Special, FifoIsNeverOpened) {
    TempDir dir;
    const fs::path fifo = dir.path() / "pipe.sfc";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    RunOptions options;
    options.timeout_seconds = 10;
    {
        SCOPED_TRACE("no writer");
        const RunResult r = run_in(dir, {"pipe.sfc"}, options);
        expect_no_line(r);
    }
    {
        SCOPED_TRACE("a writer blocked in open()");
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            // Reaches its exit only if a reader opened the FIFO.
            const int fd = open(fifo.c_str(), O_WRONLY);
            _exit(fd < 0 ? 2 : 3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const RunResult r = run_in(dir, {"pipe.sfc"}, options);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(waitpid(writer, nullptr, WNOHANG), 0) << "the writer was let through";
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        expect_no_line(r);
    }
}

TEST(Special, SymbolicLinks) {
    TempDir dir;
    const Bytes image = random_bytes(3000, 4);
    dir.write("image.bin", image);
    fs::create_symlink("image.bin", dir.path() / "link.sfc");
    fs::create_symlink("missing.bin", dir.path() / "dangling.sfc");
    {
        // Hashed as its target; the link's own name selects the methods.
        const RunResult r = run_in(dir, {"link.sfc"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, model::report("link.sfc", image));
    }
    {
        const RunResult r = run_in(dir, {"dangling.sfc"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "dangling.sfc: No such file or directory\n");
    }
}

}  // namespace
