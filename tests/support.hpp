// Test helpers: OpenSSL as the independent MD5 oracle, scratch folders, and
// running the built program.
#pragma once

// Set under AddressSanitizer or ThreadSanitizer, whose shadow memory makes
// a process's memory, resident or reserved, no measure of the program's own.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELVO_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELVO_UNDER_SANITIZER 1
#endif
// Set under ThreadSanitizer alone.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELVO_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ZELVO_UNDER_TSAN 1
#endif

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "model.hpp"

using Bytes = std::vector<uint8_t>;

// The sizes that the methods are defined in.
using model::bank;
using model::MiB;

// OpenSSL MD5, fed incrementally, for streams too long to build in memory.
using Oracle = model::Md5;

std::string oracle_md5(std::span<const uint8_t> bytes);

Bytes random_bytes(size_t n, uint32_t seed);
Bytes text_bytes(std::string_view text);

// Whether the processor has the flag as /proc/cpuinfo names it: the system's
// word, independent of the dispatch under test.
bool cpu_has(const std::string &flag);

// A scratch folder, removed with everything in it when the test ends.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    // Writes bytes to a file under the folder (creating parent folders) and returns its path.
    std::filesystem::path write(const std::string &name, std::span<const uint8_t> bytes) const;

  private:
    std::filesystem::path path_;
};

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
    bool timed_out = false;
    long max_rss_kib = 0;  // the child's peak resident set
};

struct RunOptions {
    std::filesystem::path cwd;  // where the program runs; empty: the test's own
    std::string stdout_path;    // write standard output there instead of capturing it
    bool as_nobody = false;     // drop root to an unprivileged user first
    // The prefix drops root itself: the sanitizer's suppressions are copied
    // to cwd, as for as_nobody, since the checkout may be closed to others.
    bool prefix_unprivileged = false;
    bool empty_argv = false;             // no arguments at all, not even a program name
    int timeout_seconds = 60;            // killed after this long
    std::vector<std::string> prefix;     // run under another program, e.g. strace
    std::string program;                 // the program to run; empty: zelvohash
    std::string stdin_path;              // standard input from there; empty: /dev/null
    std::string stderr_path;             // write standard error there instead of capturing it
    std::function<void(pid_t)> started;  // told the process's id once it runs
};

// Paths of the programs under test. ZELVOHASH_PROGRAM names another
// zelvohash to run instead, an older one for instance, to measure what the
// race tests find in it.
std::string program_path();
std::string scan_program_path();

RunResult run_program(const std::vector<std::string> &args, const RunOptions &options = {});

// What a run wrote on a terminal or into a file of its own, without the
// notices of a wrapper such as valgrind that ZELVOHASH_WRAPPER puts in front.
std::string without_wrapper_notices(const std::string &err);

// Runs the program with the folder as its working directory, so paths stay short and relative.
RunResult run_in(const TempDir &dir, const std::vector<std::string> &args, RunOptions options = {});

// The lines of a program's output, each with its newline.
std::vector<std::string> split_lines(const std::string &text);

// Writes an iNES header (mapper 0, no trainer, `banks` PRG banks) over the start of the image.
void put_ines_header(Bytes &image, uint8_t banks);
