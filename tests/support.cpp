/*
 * Runs a program in a forked child, collects its exit status, output and peak memory, and makes
 * the scratch folders, input bytes and reference digests that go with it. run_program prepares
 * files the child must reach, has plan_child turn the options into ready-made strings and pointer
 * arrays, and only then forks. The child redirects its streams, changes folder, drops root if
 * asked and execs, while the parent polls until exit or deadline. Output travels through files in
 * a temporary folder, not pipes, so a child that writes much cannot block on a full pipe.
 */
#include "support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace fs = std::filesystem;

std::string oracle_md5(std::span<const uint8_t> bytes) {
    Oracle o;
    o.update(bytes);
    return o.hex();
}

// The standard fixes the sequence of mt19937, so the same size and seed give the same bytes on
// every platform. Each byte is the low eight bits of one 32-bit draw.
Bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &x : b) {
        x = static_cast<uint8_t>(rng());
    }
    return b;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

bool cpu_has(const std::string &flag) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // The first flags line decides, and later processors are not read. Whole words are
        // compared, so asking for "avx" does not match "avx2". With no such line, or no readable
        // file, the answer is false.
        if (line.starts_with("flags")) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::string word;
            while (words >> word) {
                if (word == flag) {
                    return true;
                }
            }
            return false;
        }
    }
    return false;
}

TempDir::TempDir() {
    // mkdtemp overwrites the X's in place, so the template must be a writable string; afterwards
    // it holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "zelvohash-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Give back permissions that a test took away, so everything can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // A folder is entered only at the increment that follows, so the permission added here is
        // already in force when the walk descends into it.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string &name, std::span<const uint8_t> bytes) const {
    const fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    // A failed open ends here too, since the stream stays in its failed state through the write.
    if (!f) {
        throw std::runtime_error("cannot write " + p.string());
    }
    return p;
}

std::string program_path() {
    const char *other = getenv("ZELVOHASH_PROGRAM");
    return other != nullptr && other[0] != '\0' ? other : ZELVOHASH_BIN;
}

std::string scan_program_path() { return ZELVOHASH_SCAN_BIN; }

namespace {

// A file that does not exist gives an empty string, which run_program relies on when output was
// sent elsewhere.
std::string slurp(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// TSAN_OPTIONS with its suppressions file at `folder` instead, and where the
// file was; unchanged when it names none.
std::pair<std::string, std::string> tsan_options_in(const fs::path &folder) {
    const char *given = getenv("TSAN_OPTIONS");
    std::string options = given != nullptr ? given : "";
    const std::string key = "suppressions=";
    const size_t at = options.find(key);
    if (at == std::string::npos) {
        return {options, {}};
    }
    const size_t from = at + key.size();
    // The value runs to the next colon or the end of the string. In "a=1:suppressions=/x/y:b=2"
    // the key is at 4, the value spans 17 to 21, and "/x/y" is returned beside the options that
    // now name the copy.
    const size_t end = std::min(options.find(':', from), options.size());
    const std::string file = options.substr(from, end - from);
    options.replace(from, end - from, (folder / "tsan.supp").string());
    return {options, file};
}

// All a child needs, made before the fork: the child of a process with
// threads may make only async-signal-safe calls, for another thread may have
// held the allocator's lock at the fork (AddressSanitizer's allocator keeps
// it held in the child), so it allocates nothing.
struct ChildPlan {
    std::string out_path, err_path, in_path;
    std::string cwd;
    bool as_nobody = false;
    bool empty_argv = false;
    std::string program;
    std::vector<std::string> words, env;
    // These point into the strings of words and env. Moving a plan keeps them valid, but a copy's
    // pointers would still refer to the original's strings.
    std::vector<char *> argv, envp;
};

// Sets NAME=VALUE in a copy of the environment.
void set_env(std::vector<std::string> &env, const std::string &name, const std::string &value) {
    // The equals sign is part of the match, so setting NAME leaves NAME_2 alone. Replacing an
    // existing entry avoids two values for one name.
    const std::string prefix = name + "=";
    const auto at = std::find_if(env.begin(), env.end(),
                                 [&](const std::string &e) { return e.starts_with(prefix); });
    if (at != env.end()) {
        *at = prefix + value;
    } else {
        env.push_back(prefix + value);
    }
}

ChildPlan plan_child(const std::vector<std::string> &args, const RunOptions &options,
                     const fs::path &out, const fs::path &err) {
    ChildPlan c;
    c.out_path = options.stdout_path.empty() ? out.string() : options.stdout_path;
    c.err_path = options.stderr_path.empty() ? err.string() : options.stderr_path;
    c.in_path = options.stdin_path.empty() ? "/dev/null" : options.stdin_path;
    c.cwd = options.cwd.string();
    c.as_nobody = options.as_nobody;
    c.empty_argv = options.empty_argv;
    for (char **e = environ; *e != nullptr; e++) {
        c.env.emplace_back(*e);
    }
    if ((options.as_nobody || options.prefix_unprivileged) &&
        !tsan_options_in(options.cwd).second.empty()) {
        set_env(c.env, "TSAN_OPTIONS", tsan_options_in(options.cwd).first);
    }
    c.words = options.prefix;
    if (!options.prefix.empty()) {
        // LeakSanitizer cannot run under ptrace; the other checks still do.
        const char *asan = getenv("ASAN_OPTIONS");
        // Later settings win, so appending overrides a detect_leaks given from outside and keeps
        // the rest.
        set_env(c.env, "ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0");
    }
    // Valgrind or another wrapper can be put in front of every run from outside.
    if (const char *w = getenv("ZELVOHASH_WRAPPER"); w != nullptr && options.prefix.empty()) {
        // The wrapper is split at white space without regard to quotes, so none of its words can
        // contain a space.
        std::istringstream words(w);
        for (std::string word; words >> word;) {
            c.words.push_back(word);
        }
    }
    const std::string chosen = options.program.empty() ? program_path() : options.program;
    // For the unprivileged run this is the path of the copy that run_program puts in cwd under the
    // same file name.
    c.program = options.as_nobody ? (options.cwd / fs::path(chosen).filename()).string() : chosen;
    c.words.push_back(c.program);
    c.words.insert(c.words.end(), args.begin(), args.end());
    // Pointers are taken only once the list is complete: a later push_back could move the strings
    // and leave them dangling.
    for (std::string &w : c.words) {
        c.argv.push_back(w.data());
    }
    c.argv.push_back(nullptr);
    for (std::string &e : c.env) {
        c.envp.push_back(e.data());
    }
    c.envp.push_back(nullptr);
    return c;
}

// Status 126 means the setup failed and 127 that the exec did. _exit is used so that exit handlers
// and stdio buffers inherited from the parent are not run or flushed a second time.
[[noreturn]] void child(ChildPlan &c) {
    // The files are opened before chdir and before root is dropped, so relative paths count from
    // the test's own folder and the unprivileged user needs no access to them.
    const int o = open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644);
    const int in = open(c.in_path.c_str(), O_RDONLY);
    if (o < 0 || e < 0 || in < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(in, 0) < 0) {
        _exit(126);
    }
    if (!c.cwd.empty() && chdir(c.cwd.c_str()) != 0) {
        _exit(126);
    }
    // The user id goes last, because changing groups needs the root rights that setuid gives up.
    if (c.as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(126);
    }
    if (c.empty_argv) {
        char *none[] = {nullptr};
        // With no argv[0] to go by, the program's path is passed directly; prefix and wrapper
        // words play no part.
        execve(c.program.c_str(), none, c.envp.data());
    } else {
        // The search through PATH lets a prefix be given by bare name, such as strace.
        execvpe(c.argv[0], c.argv.data(), c.envp.data());
    }
    _exit(127);
}

}  // namespace

RunResult run_program(const std::vector<std::string> &args, const RunOptions &options) {
    // Must outlive the reads of both files below, as its destructor deletes them.
    TempDir io;
    const fs::path out = io.path() / "stdout";
    const fs::path err = io.path() / "stderr";
    if (options.as_nobody) {
        // The unprivileged user needs copies of the programs it can reach.
        for (const fs::path &p : {fs::path(program_path()), fs::path(options.program)}) {
            // A copy made for an earlier run in the folder stays: rewriting a
            // program that has just run can fail with "Text file busy".
            if (!p.empty() && !fs::exists(options.cwd / p.filename())) {
                fs::copy_file(p, options.cwd / p.filename());
                chmod((options.cwd / p.filename()).c_str(), 0755);
            }
        }
        // mkdtemp creates folders with mode 0700, which another user could not enter.
        chmod(options.cwd.c_str(), 0755);
    }
    // So are a sanitizer's suppressions, whoever may enter the checkout.
    if (options.as_nobody || options.prefix_unprivileged) {
        // The same condition as in plan_child, so the environment names the copy exactly when one
        // is made here.
        if (const std::string supp = tsan_options_in(options.cwd).second; !supp.empty()) {
            fs::copy_file(supp, options.cwd / "tsan.supp", fs::copy_options::overwrite_existing);
            chmod((options.cwd / "tsan.supp").c_str(), 0644);
        }
    }
    ChildPlan plan = plan_child(args, options, out, err);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        child(plan);
    }
    // The child may not have reached its exec yet. Time spent in this callback does not count
    // towards the timeout, which starts below.
    if (options.started) {
        options.started(pid);
    }
    RunResult r;
    int wstatus = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
    for (;;) {
        rusage usage{};
        // Returns 0 while the child still runs. wait4 is used because it also reports the child's
        // resource usage, with the peak in KiB on Linux.
        const pid_t done = wait4(pid, &wstatus, WNOHANG, &usage);
        if (done == pid) {
            r.max_rss_kib = usage.ru_maxrss;
        }
        if (done == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaps the killed child so no zombie stays behind. Death by the signal leaves status
            // at -1, and max_rss_kib stays 0 on this path.
            waitpid(pid, &wstatus, 0);
            r.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    }
    r.out = slurp(out);
    r.err = slurp(err);
    if (options.prefix.empty()) {
        r.err = without_wrapper_notices(r.err);
    }
    return r;
}

// Valgrind's own notices ("--PID-- WARNING: unhandled amd64-linux syscall"
// for a call it does not know, which the program then goes on without) are
// not the program's words; its reports of memory errors ("==PID==") stay,
// and set the status.
std::string without_wrapper_notices(const std::string &err) {
    if (getenv("ZELVOHASH_WRAPPER") == nullptr) {
        return err;
    }
    std::string kept;
    for (size_t start = 0; start < err.size();) {
        size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string_view line(err.data() + start, end - start);
        size_t digits = 2;
        while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
            digits++;
        }
        // "--123-- note" moves digits from 2 to 5, where "-- " follows, so the line is dropped;
        // "--help" stops at 2 and is kept. Testing digits first also keeps the last substr within
        // a line shorter than two characters.
        const bool notice =
            line.substr(0, 2) == "--" && digits > 2 && line.substr(digits, 3) == "-- ";
        if (!notice) {
            kept.append(line);
        }
        start = end;
    }
    return kept;
}

RunResult run_in(const TempDir &dir, const std::vector<std::string> &args, RunOptions options) {
    // The options are a private copy, so the caller's stay unchanged; a cwd set there is
    // overridden.
    options.cwd = dir.path();
    return run_program(args, options);
}

void put_ines_header(Bytes &image, uint8_t banks) {
    // The image must already hold at least these 8 bytes, since the copy does not enlarge it. The
    // rest of the 16-byte header keeps what the image had.
    const uint8_t header[] = {'N', 'E', 'S', 0x1a, banks, 0, 0, 0};
    std::copy(std::begin(header), std::end(header), image.begin());
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    // "a\nb" gives "a\n" and "b", while "a\n" gives one line with no empty one after it. Joining
    // the result restores the text.
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));
    }
    return lines;
}
