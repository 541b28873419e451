/*
 * Turns results, messages and worker counts into terminal and stream output. Every message and
 * result first goes through clear_for, which wipes a progress line standing in its way; the next
 * draw paints it again. Workers touch only the atomic counters, while the stream state and flags
 * are plain members left to the one writing thread. A failed write to standard output is
 * remembered with its errno, silences later results, and is told by finish, which therefore has to
 * come last.
 */
#include "scan/report/report.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>

#include "scan/lists/listfmt.hpp"

namespace zelvo::scan {

namespace {

// Divides by 1024 until the value drops below it or the units run out: 1536 gives "1.5 KiB", and
// anything past TiB stays in TiB. Plain bytes get no decimal.
std::string size_text(uint64_t bytes) {
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    auto v = static_cast<double>(bytes);
    size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(units)) {
        v /= 1024;
        u++;
    }
    char text[32];
    (void)snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", v, units[u]);
    return text;
}

// Rounds to whole seconds before splitting, so no field can show 60: 3725.4 becomes 3725, then
// "1:02:05". Hours are not wrapped into days.
std::string duration_text(double seconds) {
    const long long s = std::llround(seconds);
    char text[32];
    (void)snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

}  // namespace

Report::Report(FILE *out, FILE *err)
    : out_(out),
      err_(err),
      progress_(isatty(fileno(err)) == 1),
      shares_(progress_ && isatty(fileno(out)) == 1) {}

void Report::failure(std::string_view path, std::string_view message) {
    failure_named(escape(path), message);
}

void Report::failure_named(const std::string &escaped, std::string_view message) {
    clear_for(err_);
    // A message may quote a name too (a library's, say): nothing raw reaches a terminal.
    const std::string said = escape_controls(message);
    (void)fprintf(err_, "%s: %s: %s\n", program_name, escaped.c_str(), said.c_str());
    failed_ = true;
}

void Report::failure(std::string_view path, std::string_view member, std::string_view message) {
    failure_named(escape(path) + ": " + escape(member), message);
}

void Report::note(std::string_view text) {
    clear_for(err_);
    (void)fprintf(err_, "%s: %s\n", program_name, escape_controls(text).c_str());
}

void Report::out(std::string_view text) {
    if (broken_) {
        return;
    }
    clear_for(out_);
    (void)fwrite(text.data(), 1, text.size(), out_);
    // Pushes the text out before the next redraw, which goes through the other stream and could
    // otherwise overtake it.
    if (progress_) {
        (void)fflush(out_);
    }
    if (ferror(out_) != 0) {
        broken_ = true;
        broken_error_ = errno;
    }
}

void Report::flush() {
    if (!broken_ && fflush(out_) != 0) {
        broken_ = true;
        broken_error_ = errno;
    }
}

void Report::plan(uint64_t files, uint64_t work) {
    total_files_.store(files, std::memory_order_relaxed);
    total_work_.store(work, std::memory_order_relaxed);
    // Restarts the clock, so time spent before the plan does not lower the rate.
    start_ = std::chrono::steady_clock::now();
}

void Report::draw(bool force) {
    if (!progress_) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) {
        return;
    }
    last_ = now;
    const uint64_t files = files_done_.load(std::memory_order_relaxed);
    const uint64_t work = work_done_.load(std::memory_order_relaxed);
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(work) / seconds : 0;
    std::string left = "?";
    const uint64_t total_files = total_files_.load(std::memory_order_relaxed);
    const uint64_t total_work = total_work_.load(std::memory_order_relaxed);
    // The counters are loaded one by one while workers add to them; if the work done exceeds the
    // total, the unsigned subtraction would wrap, so the time left stays "?". With 900 MiB left at
    // 30 MiB/s it reads "0:00:30".
    if (rate > 0 && total_work >= work) {
        left = duration_text(static_cast<double>(total_work - work) / rate);
    }
    const std::string speed = size_text(static_cast<uint64_t>(rate));
    (void)fprintf(err_, "\r%llu/%llu files, %s of %s, %s/s, %s left\x1b[K",
                  static_cast<unsigned long long>(files),
                  static_cast<unsigned long long>(total_files), size_text(work).c_str(),
                  size_text(total_work).c_str(), speed.c_str(), left.c_str());
    (void)fflush(err_);
    shown_ = true;
}

void Report::clear_for(FILE *stream) {
    // Results sent to a file or pipe leave the progress line standing, since they cannot collide
    // with it.
    if (shown_ && (stream == err_ || shares_)) {
        (void)fputs("\r\x1b[K", err_);
        shown_ = false;
    }
}

int Report::finish(int status) {
    clear_for(err_);
    flush();
    if (broken_) {
        (void)fprintf(err_, "%s: write error: %s\n", program_name, strerror(broken_error_));
        return 1;
    }
    return status;
}

}  // namespace zelvo::scan
