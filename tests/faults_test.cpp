// Faults and special files: the program must never print a line for data it
// did not read in full, never report a failure as success, and never hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;

// One opening of the image by the program: the ordinals, among all read()
// calls of the run, of the reads made on it.
using Session = std::vector<int>;

// Traces a clean run and splits the reads of `name` by the opening they belong to.
std::vector<Session> trace_reads(const TempDir &dir, const std::string &name) {
    const fs::path log = dir.path() / "trace.txt";
    RunOptions options;
    options.prefix = {"strace", "-qq", "-e", "trace=openat,read,close", "-o", log.string()};
    const RunResult r = run_in(dir, {name}, options);
    EXPECT_EQ(r.status, 0) << r.err;

    const std::string open_call = "openat(AT_FDCWD, \"" + name + "\", ";
    // The number after " = " at the end of a traced call, or the first argument.
    const auto result = [](const std::string &line) {
        return std::stoi(line.substr(line.rfind(" = ") + 3));
    };
    const auto first_arg = [](const std::string &line) {
        return std::stoi(line.substr(line.find('(') + 1));
    };
    std::vector<Session> sessions;
    int reads = 0;
    int fd = -1;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(open_call)) {
            fd = result(line);
            sessions.emplace_back();
        } else if (line.starts_with("read(")) {
            reads++;
            if (first_arg(line) == fd) {
                sessions.back().push_back(reads);
            }
        } else if (line.starts_with("close(") && first_arg(line) == fd) {
            fd = -1;
        }
    }
    return sessions;
}

RunResult run_with_failing_read(const TempDir &dir, const std::string &name, int nth) {
    RunOptions options;
    options.prefix = {
        "strace", "-qq",        "-o", "/dev/null",
        "-e",     "trace=read", "-e", "inject=read:error=EIO:when=" + std::to_string(nth)};
    return run_in(dir, {name}, options);
}

TEST(Faults, ReadErrorsEndTheRunWithoutALine) {
    TempDir dir;
    // An SNES-named image with an iNES header: SNES, then NES (header and
    // banks), then plain MD5 each open and read it.
    Bytes image = random_bytes(40000, 8);
    put_ines_header(image, 2);
    dir.write("game.sfc", image);
    const RunResult clean = run_in(dir, {"game.sfc"});
    ASSERT_EQ(clean.status, 0);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = clean.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(clean.out.substr(start, end - start + 1));
    }
    ASSERT_EQ(lines.size(), 3u);  // SNES, NES, plain MD5

    const std::vector<Session> sessions = trace_reads(dir, "game.sfc");
    ASSERT_EQ(sessions.size(), 4u) << "SNES, NES header, NES banks, plain MD5";
    ASSERT_EQ(sessions[1].size(), 1u);
    for (const Session &s : sessions) {
        ASSERT_FALSE(s.empty());
    }

    const struct {
        const char *what;
        size_t session;
        bool last;  // the session's last read rather than its first
        size_t lines_before;
        const char *prefix;
    } cases[] = {
        {"SNES, first read", 0, false, 0, "zelvo_eval_md5()"},
        {"SNES, last read", 0, true, 0, "zelvo_eval_md5()"},
        {"NES header", 1, false, 1, "zelvo_hash_nes()"},
        {"NES banks, first read", 2, false, 1, "zelvo_eval_md5()"},
        {"NES banks, last read", 2, true, 1, "zelvo_eval_md5()"},
        {"plain MD5, first read", 3, false, 2, "zelvo_eval_md5()"},
        {"plain MD5, last read", 3, true, 2, "zelvo_eval_md5()"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Session &s = sessions[c.session];
        const RunResult r = run_with_failing_read(dir, "game.sfc", c.last ? s.back() : s.front());
        std::string before;
        for (size_t i = 0; i < c.lines_before; i++) {
            before += lines[i];
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string(c.prefix) + ": Input/output error\n");
        EXPECT_EQ(r.out, before);
    }
}

TEST(Special, DevNullPrintsNothing) {
    const RunResult r = run_program({"/dev/null"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(Special, FifoIsNeverOpenedForReading) {
    TempDir dir;
    const fs::path fifo = dir.path() / "pipe.sfc";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    RunOptions options;
    options.timeout_seconds = 10;
    {
        SCOPED_TRACE("no writer");
        const RunResult r = run_in(dir, {"pipe.sfc"}, options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    {
        SCOPED_TRACE("with a writer");
        const pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            signal(SIGPIPE, SIG_IGN);
            const int fd = open(fifo.c_str(), O_WRONLY);
            const Bytes data = random_bytes(100000, 1);
            for (;;) {
                if (write(fd, data.data(), data.size()) < 0) {
                    pause();
                }
            }
        }
        const RunResult r = run_in(dir, {"pipe.sfc"}, options);
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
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
        Oracle snes;
        snes.update(image);
        snes.fill((8u << 20) - image.size(), 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "SNES: " + snes.hex() + "\nplain MD5: " + oracle_md5(image) + "\n");
    }
    {
        const RunResult r = run_in(dir, {"dangling.sfc"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "dangling.sfc: No such file or directory\n");
    }
}

}  // namespace
