// Reports and fixdats replaced whole: the old one stays as it was until the
// new one is complete, a run that stops or is killed leaves no temporary
// beside it, and what is no plain file of one name (standard output, a
// FIFO, a link, a file of two names) is written through as it always was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "scan_support.hpp"

namespace {

namespace fs = std::filesystem;

const std::string header = "dat,game,status,found,roms,paths,duplicates,dat_file,dat_version\r\n";

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path &p, const std::string &text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// One image under set/ and a catalogue that names it.
void make_set(const TempDir &dir) {
    const Bytes image = random_bytes(1000, 1);
    dir.write("set/x.bin", image);
    dir.write("all.dat", text_bytes("<datafile><game name=\"g\"><rom name=\"x.bin\" md5=\"" +
                                    oracle_md5(image) + "\"/></game></datafile>"));
}

// The temporaries of reports and fixdats that a run left in the folder.
std::vector<std::string> leftovers(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".report-") != std::string::npos ||
            name.find(".fixdat-") != std::string::npos) {
            names.push_back(name);
        }
    }
    return names;
}

TEST(ScanReports, AReportReplacesTheOldOneAndKeepsItsMode) {
    TempDir dir;
    make_set(dir);
    const fs::path report = dir.path() / "r.csv";
    put(report, "an old report\n");
    ASSERT_EQ(chmod(report.c_str(), 0640), 0);
    const RunResult r = scan(dir, {"--dat", "all.dat", "--report", "r.csv", "set"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string text = slurp(report);
    EXPECT_TRUE(text.starts_with(header)) << text;
    EXPECT_NE(text.find(",g,complete,1,1,set/x.bin,0,all.dat,\r\n"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(stat(report.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// The report's path is taken before the walk; a fixdat that cannot be
// written stops the run there, and the old report is still all there.
TEST(ScanReports, ARunStoppedBeforeTheWalkLeavesTheOldReport) {
    TempDir dir;
    make_set(dir);
    put(dir.path() / "r.csv", "an old report\n");
    const RunResult r =
        scan(dir, {"--dat", "all.dat", "--report", "r.csv", "--fixdat", "no/such/f.dat", "set"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("no/such/f.dat: No such file or directory"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(dir.path() / "r.csv"), "an old report\n");
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// /dev/stdout is a link to what standard output is, here a file the caller
// holds open: replacing that file would hide the report from the caller.
// A FIFO is written to its reader, and stays a FIFO. The set is an empty
// file, which gives no hash line: standard output holds the report alone.
TEST(ScanReports, AReportToStandardOutputOrAFifoIsWrittenThrough) {
    TempDir dir;
    dir.write("set/empty.bin", Bytes{});
    dir.write("all.dat", text_bytes("<datafile><game name=\"g\"><rom name=\"empty.bin\" md5=\"" +
                                    oracle_md5(Bytes{}) + "\"/></game></datafile>"));
    const RunResult plain = scan(dir, {"--dat", "all.dat", "--report", "r.csv", "set"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(plain.out, "");
    const std::string expected = slurp(dir.path() / "r.csv");
    ASSERT_NE(expected.find(",g,complete,1,1,set/empty.bin,0,all.dat,\r\n"), std::string::npos)
        << expected;

    const RunResult out = scan(dir, {"--dat", "all.dat", "--report", "/dev/stdout", "set"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, expected);

    const fs::path fifo = dir.path() / "fifo.csv";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[4096];
        for (ssize_t n = 0; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) {
            received.append(buffer, static_cast<size_t>(n));
        }
        if (fd >= 0) {
            close(fd);
        }
    });
    const RunResult piped = scan(dir, {"--dat", "all.dat", "--report", "fifo.csv", "set"});
    // A run that never opened the FIFO leaves the reader waiting: this frees it.
    const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (unblock >= 0) {
        close(unblock);
    }
    reader.join();
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// A link keeps leading to its file, and a file's other names keep showing
// it: both are written where they stand.
TEST(ScanReports, ALinkedReportIsWrittenThroughItsLinks) {
    TempDir dir;
    make_set(dir);
    fs::create_directory(dir.path() / "kept");
    put(dir.path() / "kept/r.csv", "an old report\n");
    fs::create_symlink("kept/r.csv", dir.path() / "link.csv");
    fs::create_hard_link(dir.path() / "kept/r.csv", dir.path() / "kept/again.csv");
    const RunResult r = scan(dir, {"--dat", "all.dat", "--report", "link.csv", "set"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir.path() / "link.csv"));
    const std::string text = slurp(dir.path() / "kept/r.csv");
    EXPECT_TRUE(text.starts_with(header)) << text;
    EXPECT_EQ(slurp(dir.path() / "kept/again.csv"), text);

    const RunResult again = scan(dir, {"--dat", "all.dat", "--report", "kept/again.csv", "set"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(fs::equivalent(dir.path() / "kept/r.csv", dir.path() / "kept/again.csv"));
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(leftovers(dir.path() / "kept"), std::vector<std::string>{});
}

TEST(ScanReports, ARunKilledMidwayLeavesTheOldReportWhole) {
    TempDir dir;
    make_set(dir);
    for (int i = 0; i < 3; i++) {
        const fs::path big = dir.path() / ("set/big" + std::to_string(i) + ".dat");
        const int fd = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t{2} << 30), 0);  // sparse: nothing to read from the disk
        close(fd);
    }
    put(dir.path() / "r.csv", "an old report\n");
    bool killed = false;
    RunOptions options;
    // Killed once it reads a big file: the walk has begun, the report is
    // still to be written.
    options.started = [&](pid_t pid) {
        const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!killed && std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            for (fs::directory_iterator at(fds, ec), end; !ec && !killed && at != end;
                 at.increment(ec)) {
                std::error_code unread;
                const fs::path to = fs::read_symlink(at->path(), unread);
                if (!unread && to.filename().string().starts_with("big")) {
                    killed = kill(pid, SIGKILL) == 0;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    const RunResult r =
        scan(dir, {"-j", "1", "--dat", "all.dat", "--report", "r.csv", "set"}, options);
    ASSERT_TRUE(killed);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(slurp(dir.path() / "r.csv"), "an old report\n");
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

}  // namespace
