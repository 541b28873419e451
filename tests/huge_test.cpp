// Files far larger than any cartridge, made sparse so they cost no disk: sizes
// and offsets must stay 64-bit everywhere, and the digest's length counter
// must carry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "support.hpp"

namespace {

// A sparse file of `size` bytes: `head` at offset 0, `tail` at its end, zeros between.
void write_sparse(const std::filesystem::path &p, uint64_t size, const Bytes &head,
                  const Bytes &tail) {
    const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
              static_cast<ssize_t>(tail.size()));
    close(fd);
}

// A model stream's digest over the sparse file, without building it in memory.
std::string sparse_md5(uint64_t size, const Bytes &head, const Bytes &tail,
                       const model::Stream &s) {
    Oracle o;
    const uint64_t tail_at = size - tail.size();
    const uint64_t begin = s.begin;
    const uint64_t end = s.end;
    uint64_t at = begin;
    const uint64_t head_end = std::min<uint64_t>(end, head.size());
    if (at < head_end) {
        o.update({head.data() + at, head_end - at});
        at = head_end;
    }
    if (at < std::min(end, tail_at)) {
        o.fill(std::min(end, tail_at) - at, 0);
        at = std::min(end, tail_at);
    }
    if (at < end) {
        o.update({tail.data() + (at - tail_at), end - at});
    }
    if (end - begin < s.pad_to) {
        o.fill(s.pad_to - (end - begin), s.fill);
    }
    return o.hex();
}

Bytes ines_head(size_t n, uint8_t banks) {
    Bytes head = random_bytes(n, banks);
    put_ines_header(head, banks);
    return head;
}

void expect_report(const std::string &name, uint64_t size, const Bytes &head, const Bytes &tail,
                   const std::vector<std::string> &labels) {
    TempDir dir;
    write_sparse(dir.path() / name, size, head, tail);
    RunOptions options;
    options.cwd = dir.path();
    options.timeout_seconds = 600;
    // The program and the oracle stream the same bytes side by side.
    auto run = std::async(std::launch::async, [&] { return run_program({name}, options); });
    std::string expected;
    std::vector<std::string> got_labels;
    for (const model::Stream &s : model::streams(name, size, head)) {
        expected += s.label + ": " + sparse_md5(size, head, tail, s) + "\n";
        got_labels.push_back(s.label);
    }
    EXPECT_EQ(got_labels, labels);
    const RunResult r = run.get();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected);
}

TEST(Huge, FileLargerThan4GiB) {
    // Cut to 32 bits, this size would read as 300 bytes.
    const uint64_t size = (uint64_t{1} << 32) + 300;
    expect_report("huge.lnx", size, ines_head(3000, 2), random_bytes(300, 5),
                  {"Lynx", "NES", "plain MD5"});
}

TEST(Huge, StreamPastTheCountCarry) {
    const uint64_t size = (uint64_t{1} << 29) + 4097;
    expect_report("big.sfc", size, ines_head(5000, 255), random_bytes(6000, 6),
                  {"SNES", "NES", "plain MD5"});
}

}  // namespace
