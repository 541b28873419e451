// Everything the scanner tells: results on standard output, messages on
// standard error, the counts of a check, the exit status, and the progress
// line on a terminal. Only one thread writes; workers count what finished.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zelvo::scan {

inline constexpr const char *program_name = "zelvohash-scan";

// What a check found, path by path.
struct Counts {
    uint64_t ok = 0, failed = 0, missing = 0, moved = 0, fresh = 0, malformed = 0;
    uint64_t unreadable = 0;  // counted apart from FAILED: nothing says they changed
};

class Report {
  public:
    Report(FILE *out, FILE *err);
    Report(const Report &) = delete;
    Report &operator=(const Report &) = delete;

    // "zelvohash-scan: PATH: MESSAGE", and the status becomes 1.
    void failure(std::string_view path, std::string_view message);
    // "zelvohash-scan: ARCHIVE: MEMBER: MESSAGE", likewise.
    void failure(std::string_view path, std::string_view member, std::string_view message);
    // "zelvohash-scan: TEXT", leaving the status alone.
    void note(std::string_view text);
    void fail() { failed_ = true; }
    bool failed() const { return failed_; }

    void out(std::string_view text);
    void flush();
    // Standard output could not be written: nothing more is worth doing.
    bool broken() const { return broken_; }

    Counts counts;
    bool workers_told = false;  // fewer worker threads than planned, said once a run

    bool progress_on() const { return progress_; }
    // The whole of the run, counted beforehand: files and bytes to digest.
    void plan(uint64_t files, uint64_t work);
    // Any thread: more to do than planned, found in an archive as it is read.
    void found(uint64_t files, uint64_t work) {
        total_files_.fetch_add(files, std::memory_order_relaxed);
        total_work_.fetch_add(work, std::memory_order_relaxed);
    }
    // Any thread: one file finished.
    void finished(uint64_t work) {
        files_done_.fetch_add(1, std::memory_order_relaxed);
        work_done_.fetch_add(work, std::memory_order_relaxed);
    }
    // Redraws the progress line, at most every tenth of a second unless forced.
    void draw(bool force);

    // Flushes what is left; the exit status, 1 when standard output failed.
    int finish(int status);

  private:
    void failure_named(const std::string &escaped, std::string_view message);
    void clear_for(FILE *stream);

    FILE *out_;
    FILE *err_;
    bool failed_ = false;
    bool broken_ = false;
    int broken_error_ = 0;
    bool progress_;
    bool shares_;  // standard output goes to the same terminal
    bool shown_ = false;
    std::atomic<uint64_t> total_files_{0}, total_work_{0};
    std::atomic<uint64_t> files_done_{0}, work_done_{0};
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
};

}  // namespace zelvo::scan
