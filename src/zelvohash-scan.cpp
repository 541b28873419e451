// zelvohash-scan: hashes whole collections with zelvohash, one run per file,
// many at once, printing the results in the order of the walk.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Runs zelvohash as a child process for each file to be hashed, then prints the hashes or compares
// them with a saved list. main picks scan or check, and both drive run_all with two callbacks: one
// fills the next Job, from a Walker or a ListReader, the other reports a finished one. run_all
// keeps a window of jobs, collects the children's output through pipes with poll, and reports in
// hand-out order; outcome turns a finished job into label and hash pairs or a reason for failure.
// Everything runs on one thread, so progress, exit_status and zelvohash_path are plain globals.
// zelvohash_path must be set before the first job starts.
constexpr const char *self = "zelvohash-scan";
constexpr const char *usage_text =
    "Usage: zelvohash-scan [-j N] PATH...\n"
    "       zelvohash-scan [-j N] --check LIST\n";
constexpr const char *help_text =
    "Hash every regular file under each PATH with zelvohash and print one line\n"
    "per hash: HASH<TAB>LABEL<TAB>PATH. Folders are walked depth-first, names in\n"
    "byte order; the output is the same whatever the number of jobs.\n"
    "\n"
    "  -j N          hash N files at once (default: the processors available)\n"
    "  --check LIST  hash the files listed in an earlier output again and report\n"
    "                PATH: OK, PATH: FAILED (LABELS) or PATH: MISSING ('-': stdin)\n"
    "  --help        show this help and exit\n"
    "  --version     show the version and exit\n"
    "\n"
    "Exit status: 0 when every file was hashed (or checked OK), 1 when any\n"
    "failed, 2 for a bad command line.\n";
// A run of zelvohash prints a few short lines; anything far longer is not it.
constexpr size_t output_cap = 1 << 16;

// Keeps a path on one line and free of raw tabs, so that the tab-separated output can be split
// again. The backslash is doubled too, which lets unescape tell a real backslash followed by t
// from an escaped tab.
std::string escape(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Exact inverse of escape. A lone backslash at the end or an unknown escape gives nullopt, and
// read_line then treats the whole line as malformed.
std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) {
            return std::nullopt;
        }
        switch (text[i]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            default:
                return std::nullopt;
        }
    }
    return out;
}

// Accepts lower case only, so check can compare hashes as plain strings.
bool is_hash(std::string_view s) {
    return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Shared by outcome and read_line: a label missing from this list makes a run's output count as
// unexpected and a saved line as malformed, so a new label in zelvohash needs an entry here too.
bool is_label(std::string_view s) {
    return s == "SNES" || s == "Genesis" || s == "Lynx" || s == "NES" || s == "plain MD5";
}

using Lines = std::vector<std::pair<std::string, std::string>>;  // label, hash

Lines::const_iterator find_label(const Lines &lines, const std::string &label) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const auto &line) { return line.first == label; });
}

// One updating line on a terminal: files and bytes done, rate, time left.
class Progress {
  public:
    // The line is drawn only when standard error is a terminal. shares_ builds on on_, so on_ must
    // stay declared before it: members are initialised in declaration order.
    Progress() : on_(isatty(STDERR_FILENO) == 1), shares_(on_ && isatty(STDOUT_FILENO) == 1) {}
    bool on() const { return on_; }
    void set_total(uint64_t files, uint64_t bytes) {
        total_files_ = files;
        total_bytes_ = bytes;
        start_ = std::chrono::steady_clock::now();
    }
    void done(uint64_t bytes) {
        done_files_++;
        done_bytes_ += bytes;
        draw(false);
    }
    // Redraws at most every 100 ms unless forced, so many small files do not flood the terminal.
    // The escape at the end of the text erases what a longer earlier line left behind.
    void draw(bool force) {
        if (!on_) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!force && now - last_ < std::chrono::milliseconds(100)) {
            return;
        }
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? static_cast<double>(done_bytes_) / seconds : 0;
        std::string left = "?";
        // The total comes from an earlier walk, and files may have grown or appeared since.
        // Without the comparison the unsigned subtraction would wrap round to a huge time left.
        if (rate > 0 && total_bytes_ >= done_bytes_) {
            left = duration(static_cast<double>(total_bytes_ - done_bytes_) / rate);
        }
        const auto done = static_cast<unsigned long long>(done_files_);
        const std::string speed = size(static_cast<uint64_t>(rate));
        if (total_files_ == 0) {  // nothing counted beforehand
            (void)fprintf(stderr, "\r%llu files, %s, %s/s\x1b[K", done, size(done_bytes_).c_str(),
                          speed.c_str());
        } else {
            (void)fprintf(stderr, "\r%llu/%llu files, %s of %s, %s/s, %s left\x1b[K", done,
                          static_cast<unsigned long long>(total_files_), size(done_bytes_).c_str(),
                          size(total_bytes_).c_str(), speed.c_str(), left.c_str());
        }
        shown_ = true;
    }
    // Clears the line before anything else is written to the terminal.
    void clear_for(FILE *stream) {
        // Output to a redirected standard output does not disturb the terminal, so the line stays.
        // Once cleared, it is not cleared again until draw shows it anew.
        if (shown_ && (stream == stderr || shares_)) {
            (void)fputs("\r\x1b[K", stderr);
            shown_ = false;
        }
    }

  private:
    // Divides by 1024 until the value is below 1024 or the last unit is reached: 1536 bytes become
    // 1.5 with u at 1, printed as "1.5 KiB". Plain bytes get no decimals.
    static std::string size(uint64_t bytes) {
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
    // Rounds to whole seconds and prints hours, minutes and seconds: 3725 gives 1, 62 % 60 = 2 and
    // 5, so "1:02:05".
    static std::string duration(double seconds) {
        const long long s = std::llround(seconds);
        char text[32];
        (void)snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
        return text;
    }

    bool on_;
    bool shares_;  // standard output goes to the same terminal
    bool shown_ = false;
    uint64_t total_files_ = 0, total_bytes_ = 0, done_files_ = 0, done_bytes_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_{};
};

Progress progress;
// Set to 1 by complain and never reset; scan returns it and check combines it with its own counts.
int exit_status = 0;

// Reports without touching the exit status, which suits warnings; complain is the variant for
// failures.
void say(const std::string &path, const std::string &message) {
    progress.clear_for(stderr);
    (void)fprintf(stderr, "%s: %s: %s\n", self, escape(path).c_str(), message.c_str());
}

void complain(const std::string &path, const std::string &message) {
    say(path, message);
    exit_status = 1;
}

void emit(const std::string &text) {
    progress.clear_for(stdout);
    (void)fwrite(text.data(), 1, text.size(), stdout);
    // Standard output may be buffered while the progress line goes to standard error. Flushing now
    // puts the text on the terminal before the next redraw; without a progress line the buffering
    // is kept for speed.
    if (progress.on()) {
        (void)fflush(stdout);
    }
}

// One item of the walk: a regular file to hash, or a path that failed.
struct Entry {
    std::string path;
    uint64_t size = 0;
    // Empty for a file that can be hashed; otherwise the system's reason, with size 0.
    std::string error;
};

// Depth-first over the arguments, each folder's entries in byte order of
// their names. Only the names of the folders on the current branch are held.
class Walker {
  public:
    explicit Walker(std::vector<std::string> roots) : roots_(std::move(roots)) {}

    // Fills e with the next file or failure and returns true, or returns false when the walk is
    // over. Folders on the stack are used up before the next argument is taken, which makes the
    // walk depth-first. A failure does not end the walk: the next call carries on behind it.
    bool next(Entry &e) {
        for (;;) {
            std::string path;
            struct stat st {};
            if (!stack_.empty()) {
                Level &top = stack_.back();
                if (top.at == top.names.size()) {
                    // The folder is used up; the loop goes on with its parent, whose position
                    // already points past it.
                    stack_.pop_back();
                    continue;
                }
                // The position moves on before the entry is looked at, so one that fails or is
                // skipped is not met again.
                const std::string &name = top.names[top.at++];
                // An argument such as "roms/" or "/" already ends in a slash and must not get a
                // second one.
                path = top.dir.ends_with('/') ? top.dir + name : top.dir + "/" + name;
                if (lstat(path.c_str(), &st) != 0) {
                    e = {path, 0, strerror(errno)};
                    return true;
                }
                // A link counts as what it leads to, but folders are never entered through one.
                if (S_ISLNK(st.st_mode) && (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))) {
                    // A dangling link is passed over in silence too. For a link to a file, stat
                    // has replaced st, so the size handed out is the target's and not the link's.
                    continue;
                }
            } else if (root_ < roots_.size()) {
                // A folder named on the command line is entered, even through a link.
                path = roots_[root_++];
                // Unlike a link found inside a folder, a dangling one named as an argument is
                // reported as a failure.
                if (stat(path.c_str(), &st) != 0) {
                    e = {path, 0, strerror(errno)};
                    return true;
                }
            } else {
                return false;
            }
            // Sockets, pipes and devices match neither branch; the loop simply goes on to the next
            // item.
            if (S_ISDIR(st.st_mode)) {
                if (!enter(path, e)) {
                    return true;
                }
            } else if (S_ISREG(st.st_mode)) {
                e = {path, static_cast<uint64_t>(st.st_size), ""};
                return true;
            }
        }
    }

  private:
    // One open branch of the walk: a folder, its sorted names and the index of the next name to
    // visit.
    struct Level {
        std::string dir;
        std::vector<std::string> names;
        size_t at = 0;
    };

    // Reads a folder's names; false (with e set) when it cannot be read.
    bool enter(const std::string &dir, Entry &e) {
        DIR *d = opendir(dir.c_str());
        if (d == nullptr) {
            e = {dir, 0, strerror(errno)};
            return false;
        }
        Level level{dir, {}, 0};
        for (;;) {
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart. It has to be cleared before each call, because the work on the previous name
            // may have changed it.
            errno = 0;
            const dirent *ent = readdir(d);
            if (ent == nullptr) {
                break;
            }
            const std::string_view name = ent->d_name;
            if (name != "." && name != "..") {
                level.names.emplace_back(name);
            }
        }
        // Saved first, since closedir may overwrite errno. After an error the names read so far
        // are dropped and the folder is reported as failed, rather than passing off a partial
        // listing as complete.
        const int error = errno;
        closedir(d);
        if (error != 0) {
            e = {dir, 0, strerror(error)};
            return false;
        }
        // std::string compares as unsigned bytes: byte order, whatever the locale.
        std::sort(level.names.begin(), level.names.end());
        // This may move the levels in memory, so references that next took into the stack must not
        // be used after enter returns.
        stack_.push_back(std::move(level));
        return true;
    }

    std::vector<std::string> roots_;
    size_t root_ = 0;
    std::vector<Level> stack_;
};

// One zelvohash run, or a result known without one.
struct Job {
    std::string path;
    uint64_t size = 0;
    // When false, the job is done on arrival and only takes its turn in the report: a walk error,
    // a missing file or a malformed line.
    bool run = false;     // zelvohash runs for it
    std::string error;    // known at once: why the path failed
    Lines expected;       // --check: the listed lines
    std::string comment;  // --check: a malformed line's report, printed in its place
    pid_t pid = -1;
    // -1 when not open; run_all polls just the descriptors that are not negative.
    int out_fd = -1, err_fd = -1;
    std::string out, err;
    int status = -1;  // zelvohash's exit status; -1 when it did not exit
    int signal = 0;
    std::string spawn_error;
    // started keeps a job from being picked twice; done means it may be reported, and a job that
    // could not be spawned has both set.
    bool started = false;
    bool done = false;
};

std::string zelvohash_path;

// Spawns zelvohash with its output and errors going to two pipes. On success the read ends are
// left in the job and done stays false; on failure spawn_error and done are set and no descriptor
// is left open, so the caller need not count it as running.
void start(Job &job) {
    int out[2];
    int err[2];
    // Close-on-exec keeps other children from inheriting these pipes. A write end held by an
    // unrelated child would delay the end of the stream that run_all waits for. The copies made by
    // dup2 in the child do not carry the flag, so they survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0) {
        job.spawn_error = strerror(errno);
        job.done = true;
        return;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        job.spawn_error = strerror(errno);
        close(out[0]);
        close(out[1]);
        job.done = true;
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::string arg0 = "zelvohash";
    char *argv[] = {arg0.data(), job.path.data(), nullptr};
    const int rc = posix_spawn(&job.pid, zelvohash_path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write ends, or reading would never come to an end even after
    // the child exits.
    close(out[1]);
    close(err[1]);
    // posix_spawn returns the error number itself and need not set errno.
    if (rc != 0) {
        job.spawn_error = strerror(rc);
        close(out[0]);
        close(err[0]);
        job.done = true;
        return;
    }
    job.out_fd = out[0];
    job.err_fd = err[0];
}

// Reads what is there; true at the end of the stream.
bool drain(int fd, std::string &into) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // Nothing was read, but the stream is not over; the next poll round tries again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        return false;
    }
    // Any other read error is treated like the end of the stream, so the job can still finish.
    if (n <= 0) {
        return true;
    }
    // Past the cap the data is still read but thrown away, since a child facing a full pipe would
    // block and never exit. The test comes before the append, so the text can end up to one buffer
    // longer than the cap, at most 65535 + 4096 bytes.
    if (into.size() < output_cap) {
        into.append(buffer, static_cast<size_t>(n));
    }
    return false;
}

// Called once both pipes have ended. Waiting earlier could hang, with the child blocked on a full
// pipe that nobody reads. This also reaps the child, so no zombie is left.
void finish(Job &job) {
    int wstatus = 0;
    while (waitpid(job.pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) {
        job.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        job.signal = WTERMSIG(wstatus);
    }
    job.done = true;
}

// What zelvohash said about the file: its lines, or why there are none.
std::optional<Lines> outcome(const Job &job, std::string &why) {
    if (!job.spawn_error.empty()) {
        why = "cannot run " + zelvohash_path + ": " + job.spawn_error;
        return std::nullopt;
    }
    std::string err = job.err;
    while (!err.empty() && err.back() == '\n') {
        err.pop_back();
    }
    // zelvohash names the path itself in some messages; it is named once here.
    if (err.starts_with(job.path + ": ")) {
        err.erase(0, job.path.size() + 2);
    }
    if (job.signal != 0) {
        why = std::string("zelvohash was killed by signal ") + std::to_string(job.signal);
        return std::nullopt;
    }
    if (job.status != 0) {
        why = err.empty() ? "zelvohash failed with status " + std::to_string(job.status) : err;
        return std::nullopt;
    }
    Lines lines;
    // Each line must read label, colon, space, hash. For an NES line starting at 0, colon is 3,
    // the hash starts at 5 and the newline must be at 37, as 37 - 3 - 2 = 32. A last line without
    // a newline is refused as cut off.
    for (size_t at = 0; at < job.out.size();) {
        const size_t end = job.out.find('\n', at);
        const size_t colon = job.out.find(": ", at);
        if (end == std::string::npos || colon == std::string::npos || colon > end ||
            !is_label(std::string_view(job.out).substr(at, colon - at)) ||
            !is_hash(std::string_view(job.out).substr(colon + 2, end - colon - 2))) {
            why = "unexpected output from zelvohash";
            return std::nullopt;
        }
        lines.emplace_back(job.out.substr(at, colon - at), job.out.substr(colon + 2, 32));
        at = end + 1;
    }
    if (!err.empty()) {
        say(job.path, err);  // a warning of zelvohash's, passed on
    }
    return lines;
}

// Runs the jobs that `next` hands out, at most `jobs` at once, and passes
// each to `report` in the order they were handed out. Jobs wait in a window of
// bounded length, for a free worker or for the ones before them to finish.
// With several workers the largest waiting file starts first, so that a big
// image found late does not run on alone at the end; one worker keeps to the
// walk order, which suits a spinning disk.
template <class Next, class Report>
void run_all(size_t jobs, Next next, Report report) {
    // Bounds both the memory used and how far the source is read ahead: 4 jobs give a window of
    // 32. A slow job at the front can hold up the report while later ones still run, until the
    // window is full.
    const size_t window_cap = 4 * jobs + 16;
    std::deque<std::unique_ptr<Job>> window;
    size_t running = 0;
    bool exhausted = false;
    std::vector<pollfd> fds;
    std::vector<Job *> owners;
    for (;;) {
        while (!exhausted && window.size() < window_cap) {
            auto job = std::make_unique<Job>();
            if (!next(*job)) {
                exhausted = true;
                break;
            }
            // Jobs without a run count as done at once, so they never take a worker but still hold
            // their place in the order.
            job->done = !job->run;
            window.push_back(std::move(job));
        }
        while (running < jobs) {
            Job *pick = nullptr;
            for (const auto &job : window) {
                // The strict comparison lets the earlier job win among equals: of waiting sizes 5,
                // 40 and 40 the first 40 starts.
                if (job->run && !job->started && (pick == nullptr || job->size > pick->size)) {
                    pick = job.get();
                    if (jobs == 1) {
                        break;
                    }
                }
            }
            if (pick == nullptr) {
                break;
            }
            pick->started = true;
            start(*pick);
            // A failed start leaves the worker free, and the loop picks another job at once.
            running += pick->done ? 0 : 1;
        }
        // Only the front may be reported. A job that finishes early stays in the window with its
        // output until all those before it are out.
        while (!window.empty() && window.front()->done) {
            report(*window.front());
            window.pop_front();
        }
        if (window.empty() && exhausted) {
            return;
        }
        // With no job running, the picking loop has left nothing unstarted, so all were done and
        // the window is now empty. Polling would just sit out the timeout; going round refills the
        // window instead.
        if (running == 0) {
            continue;
        }
        fds.clear();
        owners.clear();
        // The list is rebuilt each round because descriptors open and close between rounds. owners
        // runs parallel to fds and names the job behind each entry.
        for (const auto &job : window) {
            for (const int fd : {job->out_fd, job->err_fd}) {
                if (fd >= 0) {
                    fds.push_back({fd, POLLIN, 0});
                    owners.push_back(job.get());
                }
            }
        }
        // The timeout of one second keeps the progress line moving while the children are silent.
        if (poll(fds.data(), fds.size(), 1000) < 0) {
            continue;  // a signal; look again
        }
        for (size_t i = 0; i < fds.size(); i++) {
            if (fds[i].revents == 0) {
                continue;
            }
            Job &job = *owners[i];
            // Holds even when the job's other pipe was closed earlier in this loop: its field is
            // then -1 and matches no entry. No pipe is opened inside the loop, so a closed number
            // cannot come back as another job's.
            const bool is_out = fds[i].fd == job.out_fd;
            if (drain(fds[i].fd, is_out ? job.out : job.err)) {
                close(fds[i].fd);
                (is_out ? job.out_fd : job.err_fd) = -1;
                // Both streams must have ended before the job is finished, whichever ends first;
                // only then is the worker free.
                if (job.out_fd < 0 && job.err_fd < 0) {
                    finish(job);
                    running--;
                }
            }
        }
        progress.draw(false);
    }
}

int scan(const std::vector<std::string> &paths, size_t jobs) {
    // A terminal gets a first walk just to learn the totals for the progress line. Its errors are
    // not reported here, as the second walk meets them itself; otherwise the extra walk is saved.
    if (progress.on()) {
        Walker counter(paths);
        uint64_t files = 0;
        uint64_t bytes = 0;
        for (Entry e; counter.next(e);) {
            files += e.error.empty() ? 1U : 0U;
            bytes += e.size;
        }
        progress.set_total(files, bytes);
    }
    Walker walker(paths);
    run_all(
        jobs,
        [&](Job &job) {
            Entry e;
            if (!walker.next(e)) {
                return false;
            }
            job.path = std::move(e.path);
            job.size = e.size;
            job.error = std::move(e.error);
            job.run = job.error.empty();
            return true;
        },
        [&](Job &job) {
            // In a scan a job without a run is always a path that failed in the walk.
            if (!job.run) {
                complain(job.path, job.error);
                return;
            }
            progress.done(job.size);
            std::string why;
            const std::optional<Lines> lines = outcome(job, why);
            if (!lines) {
                complain(job.path, why);
                return;
            }
            // A file's lines are collected and written in one go, so no message or progress redraw
            // falls between them.
            std::string text;
            const std::string escaped = escape(job.path);
            for (const auto &[label, hash] : *lines) {
                text.append(hash).append("\t").append(label).append("\t").append(escaped) += '\n';
            }
            emit(text);
        });
    return exit_status;
}

// Reads a saved scan one line at a time and hands out one job per run of
// lines naming the same path; a malformed line becomes a job of its own.
class ListReader {
  public:
    ListReader(std::istream &in, std::string name) : in_(in), name_(std::move(name)) {}

    // Works with one line of look-ahead: a run of lines ends only when a line that does not belong
    // to it has been read, and that line waits in pending_ for the next call. line_no_ is
    // therefore the number of the waiting line. A malformed line within a run splits it into two
    // jobs.
    bool next(Job &job) {
        if (!have_pending_ && !read_line()) {
            return false;
        }
        if (pending_bad_) {
            have_pending_ = false;
            job.comment = name_ + ":" + std::to_string(line_no_) + ": malformed line";
            return true;
        }
        // A run of lines for one path.
        job.path = pending_path_;
        job.expected.clear();
        // pending_bad_ has to be tested as well as the path, because a malformed line leaves
        // pending_path_ at its old value, which may still match. The first pass always adds a
        // line, so expected is never empty for a job with a path.
        while (have_pending_ && !pending_bad_ && pending_path_ == job.path) {
            if (find_label(job.expected, pending_.first) != job.expected.end()) {
                // The same label twice: the second is the malformed one.
                pending_bad_ = true;
                break;
            }
            job.expected.push_back(pending_);
            have_pending_ = false;
            // The result can be ignored: at the end of the input have_pending_ stays false and
            // stops the loop.
            read_line();
        }
        // A file that is gone is MISSING at once; any other file is hashed again.
        struct stat st {};
        // ENOTDIR means that a folder on the way has become something else, so the file is gone as
        // well. After any other error the job still runs, with size 0 from the zeroed st, and
        // zelvohash gives the reason.
        const bool gone =
            lstat(job.path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
        job.run = !gone;
        job.size = gone ? 0 : static_cast<uint64_t>(st.st_size);
        return true;
    }

  private:
    bool read_line() {
        std::string line;
        if (!std::getline(in_, line)) {
            return false;
        }
        line_no_++;
        have_pending_ = true;
        // Assumed malformed until all the tests have passed, so each early return leaves the right
        // state. The return value says only whether a line was read, not whether it was good.
        pending_bad_ = true;
        const size_t tab1 = line.find('\t');
        const size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos || in_.eof()) {
            return true;  // no newline at the end counts as cut off
        }
        const std::string hash = line.substr(0, tab1);
        // With tabs at 32 and 37 the label is the 4 characters from 33, as in SNES. The path is
        // all that follows the second tab.
        const std::string label = line.substr(tab1 + 1, tab2 - tab1 - 1);
        const std::optional<std::string> path = unescape(line.substr(tab2 + 1));
        if (!is_hash(hash) || !is_label(label) || !path || path->empty()) {
            return true;
        }
        pending_bad_ = false;
        pending_ = {label, hash};
        pending_path_ = *path;
        return true;
    }

    std::istream &in_;
    std::string name_;
    size_t line_no_ = 0;
    bool have_pending_ = false;
    bool pending_bad_ = false;
    std::pair<std::string, std::string> pending_;
    std::string pending_path_;
};

// Returns 1 if anything failed, was missing or malformed, or could not be read, and 0 otherwise.
int check(const std::string &list, size_t jobs) {
    std::ifstream file;
    if (list != "-") {
        file.open(list, std::ios::binary);
        if (!file) {
            complain(list, strerror(errno));
            return 1;
        }
    }
    // Lets std::cin use its own buffer, which is faster. It is fine here because input is read
    // through streams only and output is written through stdio only.
    std::ios::sync_with_stdio(false);
    std::istream &in = list == "-" ? std::cin : file;
    ListReader reader(in, list == "-" ? "standard input" : escape(list));
    uint64_t ok = 0;
    uint64_t failed = 0;
    uint64_t missing = 0;
    uint64_t malformed = 0;
    run_all(
        jobs, [&](Job &job) { return reader.next(job); },
        [&](Job &job) {
            // A malformed line has no path and is counted apart from the files; the count alone
            // turns the result into 1.
            if (!job.comment.empty()) {
                progress.clear_for(stderr);
                (void)fprintf(stderr, "%s: %s\n", self, job.comment.c_str());
                malformed++;
                return;
            }
            const std::string escaped = escape(job.path);
            if (!job.run) {
                emit(escaped + ": MISSING\n");
                missing++;
                return;
            }
            progress.done(job.size);
            std::string why;
            const std::optional<Lines> lines = outcome(job, why);
            std::vector<std::string> bad;
            // Without a result all the listed labels count as failed. As expected is not empty,
            // bad is not either, and the file cannot slip through as OK.
            if (!lines) {
                complain(job.path, why);
                for (const auto &[label, hash] : job.expected) {
                    bad.push_back(label);
                }
            } else {
                for (const auto &listed : job.expected) {
                    const auto now = find_label(*lines, listed.first);
                    if (now == lines->end() || now->second != listed.second) {
                        bad.push_back(listed.first);  // differs or vanished
                    }
                }
                // The second direction catches labels that the list does not have. If NES was
                // listed and only plain MD5 comes back, the report reads FAILED (NES, plain MD5).
                for (const auto &now : *lines) {
                    if (find_label(job.expected, now.first) == job.expected.end()) {
                        bad.push_back(now.first);  // appeared
                    }
                }
            }
            if (bad.empty()) {
                emit(escaped + ": OK\n");
                ok++;
                return;
            }
            std::string names;
            for (const std::string &label : bad) {
                names += (names.empty() ? "" : ", ") + label;
            }
            emit(escaped + ": FAILED (" + names + ")\n");
            failed++;
        });
    // Reading ends in the same way for a broken input as for its end; only the bad flag shows that
    // the list was not read in full.
    if (in.bad()) {
        complain(list, "read error");
    }
    progress.clear_for(stderr);
    (void)fflush(stdout);  // the summary comes after the results, also on one terminal
    const unsigned long long files = ok + failed + missing;
    (void)fprintf(stderr, "%s: %llu files checked: %llu OK, %llu FAILED, %llu MISSING", self, files,
                  static_cast<unsigned long long>(ok), static_cast<unsigned long long>(failed),
                  static_cast<unsigned long long>(missing));
    if (malformed != 0) {
        (void)fprintf(stderr, "; %llu malformed line%s", static_cast<unsigned long long>(malformed),
                      malformed == 1 ? "" : "s");
    }
    (void)fputc('\n', stderr);
    return exit_status != 0 || failed != 0 || missing != 0 || malformed != 0 ? 1 : 0;
}

// Status 2 is kept for a bad command line, apart from the 1 used for failures at work.
[[noreturn]] void usage_error(const std::string &problem) {
    (void)fprintf(stderr, "%s: %s\n%sTry 'zelvohash-scan --help' for more information.\n", self,
                  problem.c_str(), usage_text);
    exit(2);
}

// The affinity mask comes first because it respects a limit set on this process, such as by
// taskset, where the count of processors online does not. The result is at least 1.
size_t processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<size_t>(n) : 1;
}

size_t parse_jobs(const std::string &text) {
    constexpr size_t most = 1024;
    size_t n = 0;
    // The order of the tests matters: at most four digits reach stoul, so it can neither throw nor
    // overflow, and the signs and spaces it would accept are ruled out. "1025" passes the first
    // tests and fails the last.
    if (text.empty() || text.size() > 4 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (n = std::stoul(text)) == 0 || n > most) {
        usage_error("invalid number of jobs: '" + text + "' (1 to 1024)");
    }
    return n;
}

// The zelvohash installed beside this program, never one found on PATH.
std::string sibling_zelvohash() {
    std::string exe(4096, '\0');
    const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
    // readlink adds no terminator and cuts a long path without an error. A result that fills the
    // buffer may be cut, so it is refused.
    if (n <= 0 || static_cast<size_t>(n) >= exe.size()) {
        (void)fprintf(stderr, "%s: cannot find its own executable: %s\n", self, strerror(errno));
        exit(1);
    }
    exe.resize(static_cast<size_t>(n));
    // For "/usr/bin/zelvohash-scan" the last slash is at 8, so the first 9 characters are kept and
    // the path becomes "/usr/bin/zelvohash".
    std::string path = exe.substr(0, exe.rfind('/') + 1) + "zelvohash";
    // Tested once up front, so a missing zelvohash gives one message instead of one per file.
    if (access(path.c_str(), X_OK) != 0) {
        (void)fprintf(stderr, "%s: %s: %s\n", self, path.c_str(), strerror(errno));
        exit(1);
    }
    return path;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> paths;
    std::optional<std::string> list;
    // 0 stands for not given; parse_jobs never returns it.
    size_t jobs = 0;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (options_done || arg == "-" || !arg.starts_with('-')) {
            paths.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--help") {
            (void)fputs(usage_text, stdout);
            (void)fputs(help_text, stdout);
            return fflush(stdout) == 0 ? 0 : 1;
        } else if (arg == "--version") {
            (void)printf("zelvohash-scan %s\n", ZELVOHASH_VERSION);
            return fflush(stdout) == 0 ? 0 : 1;
        } else if (arg == "-j" || arg == "--check") {
            if (i + 1 == argc) {
                usage_error("option '" + arg + "' needs an argument");
            }
            // The next argument is taken as it is, even if it starts with a dash, so "--check -"
            // reads standard input.
            const std::string value = argv[++i];
            if (arg == "-j") {
                jobs = parse_jobs(value);
            } else {
                list = value;
            }
        } else if (arg.starts_with("-j")) {
            // The attached form, as in "-j8"; a bare "-j" was caught above.
            jobs = parse_jobs(arg.substr(2));
        } else if (arg.starts_with("--check=")) {
            list = arg.substr(8);
        } else {
            usage_error("unknown option '" + arg + "'");
        }
    }
    // A list and paths exclude each other, and one of them is required. An empty list name still
    // counts as given, because the optional is set.
    if (list ? !paths.empty() : paths.empty()) {
        usage_error(list ? "--check takes no PATH" : "no PATH given");
    }
    if (jobs == 0) {
        jobs = processors();
    }
    // Two descriptors per running job; take what the system allows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // A process may raise its soft limit up to the hard one without privileges. The limit is
        // read again afterwards, so a refusal here is taken into account.
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files);
    }
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 2 * jobs + 32) {
        jobs = std::max<size_t>(1, (files.rlim_cur - 32) / 2);
    }
    zelvohash_path = sibling_zelvohash();

    const int status = list ? check(*list, jobs) : scan(paths, jobs);
    progress.clear_for(stderr);
    // The writes in emit are not checked one by one. The stream's error flag stays set after a
    // failure and the flush brings out what is still buffered, so a full disk shows here and
    // overrides the status.
    if (fflush(stdout) != 0 || ferror(stdout) != 0) {
        (void)fprintf(stderr, "%s: write error: %s\n", self, strerror(errno));
        return 1;
    }
    return status;
}
