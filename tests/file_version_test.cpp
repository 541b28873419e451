// One version of a file and why a read of it gives no lines: each failure
// comes with its kind from where the engine found it, which the scanner and
// the library act on without reading its text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/file.hpp"
#include "engine/image.hpp"
#include "engine/kernels.hpp"
#include "engine/reads.hpp"
#include "support.hpp"

namespace {

using namespace zelvo::engine;

// Without inotify a write within one clock tick goes unseen, as it always did.
bool can_watch() {
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

TEST(FileVersion, AFailedOpenIsAnError) {
    TempDir dir;
    const FileVersion gone = FileVersion::open(AT_FDCWD, (dir.path() / "gone.sfc").c_str(), true);
    ASSERT_TRUE(gone.regular());
    ASSERT_FALSE(gone);
    const Failure why = gone.failure();
    EXPECT_EQ(why.kind, Failure::Kind::io);
    EXPECT_EQ(why.error, ENOENT);
    EXPECT_EQ(why.text, "No such file or directory");

    const FileVersion folder = FileVersion::open(AT_FDCWD, dir.path().c_str(), true);
    EXPECT_FALSE(folder.regular());
}

TEST(FileVersion, AnotherVersionIsAChange) {
    TempDir dir;
    const auto path = dir.write("game.sfc", random_bytes(1000, 1));
    FileVersion kept = FileVersion::open(AT_FDCWD, path.c_str(), true);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept.verdict());

    FileVersion grown = FileVersion::open(AT_FDCWD, path.c_str(), true);
    ASSERT_TRUE(grown);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    const Failure why = grown.verdict();
    EXPECT_EQ(why.kind, Failure::Kind::changed);
    EXPECT_EQ(why.text, file_changed);
}

// One inode read twice has one watch in the system, which stays while
// either reader goes on: a write after the first one's end is told to the
// second, whose identity alone may not show it within one clock tick.
TEST(Watcher, AWriteAfterOneReaderEndsIsTheOthers) {
    if (!can_watch()) {
        GTEST_SKIP() << "no inotify here";
    }
    TempDir dir;
    const Bytes bytes = random_bytes(1000, 2);
    const auto path = dir.write("game.sfc", bytes);
    const int first_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int second_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first_fd, 0);
    ASSERT_GE(second_fd, 0);
    Watcher watcher;
    const Watcher::Watch first = watcher.watch(first_fd, true);
    const Watcher::Watch second = watcher.watch(second_fd, true);
    ASSERT_NE(first, Watcher::none);
    ASSERT_NE(second, Watcher::none);
    EXPECT_FALSE(watcher.end(first));
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
    watcher.settle(second, second_fd);
    watcher.take_events();
    EXPECT_TRUE(watcher.end(second));
    close(first_fd);
    close(second_fd);
}

TEST(FileVersion, ReadsTellWhyAFileEnded) {
    TempDir dir;
    const auto shrunk = dir.write("shrunk.sfc", random_bytes(5000, 3));
    const auto unread = dir.write("unread.sfc", random_bytes(5000, 4));
    Reads reads(scalar_kernel(), false, 2, 4096);
    Image shrunk_image(shrunk.string());
    Image unread_image(unread.string());
    struct stat st {};
    int fd = open(shrunk.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    reads.add(FileVersion(zelvo::core::Fd(fd), st, nullptr), shrunk_image, &shrunk_image);
    // It ends before the window of its open: another version.
    ASSERT_EQ(truncate(shrunk.c_str(), 100), 0);
    // Open for writing only, its read fails.
    fd = open(unread.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    reads.add(FileVersion(zelvo::core::Fd(fd), st, nullptr), unread_image, &unread_image);
    std::vector<Reads::Ended> ended;
    while (!reads.empty()) {
        reads.step(ended);
    }
    ASSERT_EQ(ended.size(), 2u);
    for (const Reads::Ended &e : ended) {
        if (e.owner == &shrunk_image) {
            EXPECT_EQ(e.error.kind, Failure::Kind::changed);
            EXPECT_EQ(e.error.text, file_changed);
        } else {
            EXPECT_EQ(e.error.kind, Failure::Kind::io);
            EXPECT_EQ(e.error.error, EBADF);
            EXPECT_EQ(e.error.text, "Bad file descriptor");
        }
    }
}

}  // namespace

// What the one open of a name listed as a regular file gives, by what the
// name holds by then: a regular file opened for blocking reads; anything else
// closed unread, or left to the careful open when it is a link.
TEST(ListedOpen, WhatTheNameHoldsNow) {
    TempDir dir;
    const Bytes content = random_bytes(300, 2);
    dir.write("file", content);
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0644), 0);
    const int held = open((dir.path() / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(write(held, "waiting", 7), 7);
    ASSERT_EQ(mkdir((dir.path() / "folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("file", (dir.path() / "link").c_str()), 0);
    ASSERT_EQ(symlink("gone", (dir.path() / "dangling").c_str()), 0);
    const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const struct {
        const char *name;
        int result;  // 0: a descriptor
        int error;   // for -1
    } cases[] = {{"file", 0, 0},
                 {"fifo", zelvo_not_regular, 0},
                 {"folder", zelvo_not_regular, 0},
                 {"link", zelvo_look_needed, 0},
                 {"dangling", zelvo_look_needed, 0},
                 {"gone", -1, ENOENT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        errno = 0;
        const int fd = zelvo_open_listed(folder, c.name, &st);
        if (c.result != 0) {
            EXPECT_EQ(fd, c.result);
            if (c.result == -1) {
                EXPECT_EQ(errno, c.error);
            }
            continue;
        }
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        Bytes back(content.size() + 1);
        EXPECT_EQ(read(fd, back.data(), back.size()), static_cast<ssize_t>(content.size()));
        back.resize(content.size());
        EXPECT_EQ(back, content);
        close(fd);
    }
    char waiting[8] = {};
    EXPECT_EQ(read(held, waiting, sizeof waiting), 7);
    close(held);
    close(folder);
}
