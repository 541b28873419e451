#include "scan/modes/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/fd.hpp"
#include "engine/image.hpp"
#include "scan/lists/atomic_file.hpp"
#include "scan/lists/listfmt.hpp"
#include "scan/lists/paths.hpp"
#include "scan/modes/mode.hpp"

namespace zelvo::scan {

namespace {

constexpr size_t none = static_cast<size_t>(-1);

// What an update trusts: a file of the size and modification time recorded
// beside its lines still holds what they describe.
struct Stamp {
    uint64_t size = 0;
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    bool operator==(const Stamp &) const = default;
};

Stamp stamp_of(const struct stat &st) {
    return {static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
            static_cast<uint32_t>(st.st_mtim.tv_nsec)};
}

// "#stat SIZE SECONDS.NANOSECONDS PATH": a comment to readers that know
// nothing of it, one line per file ahead of its lines, the path escaped as
// in the lines, so that a list sorted or cut down still pairs them.
constexpr std::string_view stamp_tag = "#stat ";

void write_stamp(std::string &out, const Stamp &s, std::string_view path) {
    char numbers[64];
    (void)snprintf(numbers, sizeof numbers, "%" PRIu64 " %" PRId64 ".%09" PRIu32 " ", s.size,
                   s.seconds, s.nanoseconds);
    out.append(stamp_tag).append(numbers).append(escape(path)) += '\n';
}

bool take_number(std::string_view &text, uint64_t &n, size_t most_digits) {
    size_t i = 0;
    n = 0;
    while (i < text.size() && i < most_digits && text[i] >= '0' && text[i] <= '9') {
        n = n * 10 + static_cast<uint64_t>(text[i] - '0');
        i++;
    }
    text.remove_prefix(i);
    return i != 0;
}

std::optional<std::pair<Stamp, std::string>> read_stamp(std::string_view line) {
    if (!line.starts_with(stamp_tag)) {
        return std::nullopt;
    }
    line.remove_prefix(stamp_tag.size());
    Stamp s;
    uint64_t seconds = 0;
    uint64_t nanoseconds = 0;
    if (!take_number(line, s.size, 19) || !line.starts_with(' ')) {
        return std::nullopt;
    }
    line.remove_prefix(1);
    const bool negative = line.starts_with('-');
    if (negative) {
        line.remove_prefix(1);
    }
    if (!take_number(line, seconds, 18) || !line.starts_with('.')) {
        return std::nullopt;
    }
    line.remove_prefix(1);
    const size_t before = line.size();
    if (!take_number(line, nanoseconds, 9) || before - line.size() != 9 || !line.starts_with(' ')) {
        return std::nullopt;
    }
    line.remove_prefix(1);
    std::optional<std::string> path = unescape(line);
    if (!path || path->empty()) {
        return std::nullopt;
    }
    s.seconds = negative ? -static_cast<int64_t>(seconds) : static_cast<int64_t>(seconds);
    s.nanoseconds = static_cast<uint32_t>(nanoseconds);
    return std::pair{s, std::move(*path)};
}

// Whether the walk of `root` (both normal) reaches `path`.
bool under(const std::string &path, const std::string &root) {
    if (root == ".") {
        return !path.starts_with('/');
    }
    if (root == "/") {
        return path.starts_with('/');
    }
    return path == root || (path.starts_with(root) && path[root.size()] == '/');
}

// Adds a claimed line in method order, as a scan writes them; false when the
// list claims two digests for one method.
bool add_line(Digests &d, size_t method, const std::array<uint8_t, 16> &digest) {
    size_t at = 0;
    while (at < d.count && d.method[at] < method) {
        at++;
    }
    if (at < d.count && d.method[at] == method) {
        return d.digest[at] == digest;
    }
    if (d.count == d.method.size()) {
        return false;
    }
    for (size_t i = d.count; i > at; i--) {
        d.method[i] = d.method[i - 1];
        d.digest[i] = d.digest[i - 1];
    }
    d.method[at] = static_cast<uint8_t>(method);
    d.digest[at] = digest;
    d.count++;
    return true;
}

// A file the list names, with its lines, or an archive with its members'.
struct Entry {
    std::string key;   // normal path
    std::string path;  // as the list first wrote it
    std::optional<Stamp> stamp;
    bool file = false;  // lines of its own
    Digests digests;
    std::vector<std::pair<std::string, Digests>> members;  // in the list's order
    std::unordered_map<std::string, size_t> member_index;
    bool conflict = false;  // two digests for one line: it is read again
    bool done = false;      // written or dropped

    // Files and members, as the summary counts them.
    uint64_t units() const { return members.empty() ? 1 : members.size(); }
};

// The new list, written beside the old one, a megabyte at a time, and
// renamed over it at the end; the temporary goes with it when the list stays.
class Output {
  public:
    // 0, or an errno value.
    int open(const std::string &folder, const std::string &base) {
        return file_.open(folder, base, "update");
    }
    int fd() const { return file_.fd(); }
    void put(std::string_view text) {
        buffer_.append(text);
        if (buffer_.size() >= (size_t{1} << 20)) {
            flush();
        }
    }
    bool flush() {
        if (error_ == 0 && !buffer_.empty()) {
            error_ = file_.write(buffer_);
        }
        buffer_.clear();
        return error_ == 0;
    }
    bool replace(const std::string &target, mode_t mode) {
        if (flush()) {
            error_ = file_.replace(target, mode);
        }
        return error_ == 0;
    }
    // Whether `target` holds what was written, byte for byte: then it can
    // stay as it is, and nothing waits for the disk.
    bool same_as(const std::string &target) {
        const core::Fd theirs_fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat mine {};
        struct stat theirs {};
        bool same = theirs_fd && flush() && fstat(fd(), &mine) == 0 &&
                    fstat(theirs_fd.get(), &theirs) == 0 && S_ISREG(theirs.st_mode) &&
                    mine.st_size == theirs.st_size;
        std::vector<char> a(size_t{1} << 16);
        std::vector<char> b(a.size());
        for (off_t at = 0; same && at < mine.st_size;) {
            const ssize_t n = core::pread_full(fd(), a.data(), a.size(), at);
            same = n > 0 &&
                   core::pread_full(theirs_fd.get(), b.data(), static_cast<size_t>(n), at) == n &&
                   std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) == 0;
            at += n;
        }
        return same;
    }
    int error() const { return error_; }

  private:
    AtomicFile file_;
    std::string buffer_;
    int error_ = 0;
};

class Updater {
  public:
    Updater(const std::vector<std::string> &paths, const Filters &filters, Report &report,
            const std::atomic<int> &stop)
        : paths_(paths), filters_(filters), report_(report), stop_(stop), cwd_(working_folder()) {
        for (const std::string &p : paths) {
            roots_.push_back(folder_key(p));
        }
    }
    // Reads the list; false when it cannot be updated.
    bool read(int fd, const std::string &name);
    int run(const std::string &list, const Limits &limits, const engine::Kernel &kernel);

  private:
    struct Step {
        enum class Kind { failed_walk, kept, hashed } kind;
        size_t entry = none;
        std::optional<Stamp> stamp;
    };
    Entry &entry_for(const std::string &path);
    void write_entry(Entry &e, std::string_view path, const std::optional<Stamp> &stamp);
    void emit(Job &job);
    bool in_scope(const std::string &key) const;
    // How a file the walk found is taken; none for the list itself and what
    // an update left of a new one.
    std::optional<Step> step_for(const Found &f) const;
    // The files and bytes to hash, counted by a walk of their own before the
    // work, as a scan counts them: the progress line's total then holds
    // from its first showing.
    void plan(const Limits &limits);
    bool stopped() const { return stop_.load(std::memory_order_relaxed) != 0; }

    const std::vector<std::string> &paths_;
    const Filters &filters_;
    Report &report_;
    const std::atomic<int> &stop_;
    std::string cwd_;
    std::vector<std::string> roots_;
    std::deque<Entry> entries_;
    // Keys are taken from the working folder: a list written with relative
    // paths is updated by absolute ones, and the other way round.
    std::string key(std::string_view path) const { return normal_from(path, cwd_); }
    std::string folder_key(std::string_view path) const { return normal_folder(path, cwd_); }

    std::unordered_map<std::string, size_t> index_;
    std::vector<std::string> comments_;
    std::unordered_map<size_t, Step> steps_;  // by the job's tag, until it is written
    Output out_;
    // The list, its folder and the temporary: never taken for files of the
    // collection.
    bool existed_ = false;
    struct stat list_st_ {};
    struct stat temp_st_ {};
    core::Fd folder_fd_;
    std::string stale_prefix_;
    uint64_t kept_ = 0, again_ = 0, added_ = 0, dropped_ = 0, failed_ = 0;
};

Entry &Updater::entry_for(const std::string &path) {
    std::string k = key(path);
    auto [it, fresh] = index_.try_emplace(k, entries_.size());
    if (fresh) {
        entries_.emplace_back();
        entries_.back().key = std::move(k);
        entries_.back().path = path;
    }
    return entries_[it->second];
}

// A file the walk reaches: under a PATH and chosen by the filters there. One
// they leave out is never looked at, so its lines stay as they are, as the
// lines of a file outside every PATH do.
bool Updater::in_scope(const std::string &key) const {
    const size_t slash = key.rfind('/');
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(key)
                                      : std::string_view(key).substr(slash + 1);
    return std::ranges::any_of(roots_, [&](const std::string &root) {
        if (!under(key, root)) {
            return false;
        }
        const std::string_view below = key == root   ? name
                                       : root == "." ? std::string_view(key)
                                       : root == "/"
                                           ? std::string_view(key).substr(1)
                                           : std::string_view(key).substr(root.size() + 1);
        return filters_.select(name, below) && !filters_.pruned_above(below);
    });
}

bool Updater::read(int fd, const std::string &name) {
    LineReader reader(fd);
    std::string_view text;
    bool terminated = false;
    bool good = true;
    for (;;) {
        const LineReader::Kind kind = reader.next(text, terminated);
        if (kind == LineReader::Kind::end) {
            break;
        }
        if (kind == LineReader::Kind::error) {
            report_.failure(name, strerror(reader.error()));
            return false;
        }
        if (kind == LineReader::Kind::line &&
            text.find_first_not_of(" \t") == std::string_view::npos) {
            continue;
        }
        if (kind == LineReader::Kind::line && text.starts_with('#')) {
            if (auto s = read_stamp(text)) {
                entry_for(s->second).stamp = s->first;
            } else {
                comments_.emplace_back(text);
            }
            continue;
        }
        std::optional<Claim> c;
        if (kind == LineReader::Kind::line) {
            c = read_claim(text);
        }
        if (!c) {
            report_.note(name + ":" + std::to_string(reader.number()) + ": malformed line");
            good = false;
            continue;
        }
        Entry &e = entry_for(c->path);
        Digests *d = &e.digests;
        if (c->member) {
            auto [it, fresh] = e.member_index.try_emplace(*c->member, e.members.size());
            if (fresh) {
                e.members.emplace_back(*c->member, Digests{});
            }
            d = &e.members[it->second].second;
        } else {
            e.file = true;
        }
        e.conflict = !add_line(*d, c->method, c->digest) || e.conflict;
    }
    if (!good) {
        report_.note(name + ": left as it was: only lines of this program's lists can be updated");
        report_.fail();
    }
    return good;
}

void Updater::write_entry(Entry &e, std::string_view path, const std::optional<Stamp> &stamp) {
    std::string text;
    if (stamp) {
        write_stamp(text, *stamp, path);
    }
    if (e.file) {
        write_lines(text, e.digests, path);
    }
    for (const auto &[member, digests] : e.members) {
        write_member_lines(text, digests, path, member);
    }
    out_.put(text);
    e.done = true;
}

void Updater::emit(Job &job) {
    const auto at = steps_.find(job.tag);
    const Step step = at->second;
    steps_.erase(at);
    Entry *e = step.entry == none ? nullptr : &entries_[step.entry];
    if (step.kind == Step::Kind::kept) {
        write_entry(*e, job.path, step.stamp);
        kept_ += e->units();
        return;
    }
    bool failed = false;
    bool gone = false;
    for (const Outcome &o : job.outcomes) {
        if (o.error.empty()) {
            continue;
        }
        failed = true;
        gone = gone || (o.missing && !o.in_archive);
        if (o.in_archive) {
            report_.failure(o.path, o.member, o.error);
        } else {
            report_.failure(o.path, o.error);
        }
    }
    if (step.kind == Step::Kind::failed_walk) {
        // What the walk could not enter keeps its lines, as they stand.
        const std::string root = folder_key(job.path);
        for (Entry &listed : entries_) {
            if (!listed.done && under(listed.key, root)) {
                write_entry(listed, listed.path, listed.stamp);
                kept_ += listed.units();
            }
        }
        return;
    }
    if (gone) {
        if (e != nullptr && !e->done) {
            dropped_ += e->units();
            e->done = true;
        }
        return;
    }
    if (failed) {
        // Read again next time: no stamp; the old lines stay until then.
        failed_++;
        if (e != nullptr) {
            write_entry(*e, job.path, std::nullopt);
            return;
        }
    }
    std::string text;
    if (!failed && step.stamp) {
        write_stamp(text, *step.stamp, job.path);
    }
    std::unordered_set<std::string> fresh;
    for (const Outcome &o : job.outcomes) {
        if (!o.error.empty()) {
            continue;
        }
        if (o.in_archive) {
            write_member_lines(text, o.digests, o.path, o.member);
            fresh.insert(o.member);
        } else {
            write_lines(text, o.digests, o.path);
            fresh.insert(std::string());
        }
    }
    out_.put(text);
    if (failed) {
        return;
    }
    if (fresh.empty()) {
        fresh.insert(std::string());  // an archive with no member counts as a file
    }
    if (e == nullptr) {
        added_ += fresh.size();
        return;
    }
    std::unordered_set<std::string> old;
    for (const auto &m : e->members) {
        old.insert(m.first);
    }
    if (old.empty()) {
        old.insert(std::string());
    }
    for (const std::string &name : fresh) {
        (old.contains(name) ? again_ : added_)++;
    }
    for (const std::string &name : old) {
        dropped_ += fresh.contains(name) ? 0U : 1U;
    }
    e->done = true;
}

std::optional<Updater::Step> Updater::step_for(const Found &f) const {
    const auto listed = index_.find(key(f.path));
    Step step{Step::Kind::hashed, listed == index_.end() ? none : listed->second, {}};
    // The stamp is taken before the file is read: a change after it shows
    // at the next update.
    const int at = f.folder ? f.folder->fd() : AT_FDCWD;
    struct stat st {};
    if (fstatat(at, f.name.c_str(), &st, 0) == 0) {
        const auto same = [&](const struct stat &other) {
            return st.st_dev == other.st_dev && st.st_ino == other.st_ino;
        };
        const std::string base = f.name.substr(f.name.rfind('/') + 1);
        struct stat beside {};
        if ((existed_ && same(list_st_)) || same(temp_st_) ||
            (base.starts_with(stale_prefix_) &&
             fstatat(folder_fd_.get(), base.c_str(), &beside, AT_SYMLINK_NOFOLLOW) == 0 &&
             same(beside))) {
            return std::nullopt;
        }
        step.stamp = stamp_of(st);
    }
    if (step.entry != none && step.stamp) {
        const Entry &e = entries_[step.entry];
        const bool same_kind =
            kind_of(f.name, filters_) == ArchiveKind::none ? e.members.empty() : !e.file;
        if (!e.conflict && e.stamp == step.stamp && same_kind) {
            step.kind = Step::Kind::kept;
        }
    }
    return step;
}

void Updater::plan(const Limits &limits) {
    FolderBudget budget(limits.folders);
    Walker walker(paths_, filters_, budget, [] {});
    uint64_t files = 0;
    uint64_t work = 0;
    for (Found f; !stopped() && walker.next(f);) {
        if (!f.error.empty() || kind_of(f.name, filters_) != ArchiveKind::none) {
            continue;  // an archive's members count themselves as they are found
        }
        const std::optional<Step> step = step_for(f);
        if (step && step->kind == Step::Kind::hashed) {
            files++;
            work += step->stamp ? engine::planned_work(f.path, step->stamp->size) : 0;
        }
    }
    report_.plan(files, work);
}

int Updater::run(const std::string &list, const Limits &limits, const engine::Kernel &kernel) {
    // The list's own file is replaced, not a link to it.
    std::string target = list;
    existed_ = stat(list.c_str(), &list_st_) == 0;
    if (existed_) {
        char resolved[PATH_MAX];
        if (realpath(list.c_str(), resolved) != nullptr) {
            target = resolved;
        }
    }
    const auto [folder, base] = beside_of(target);
    folder_fd_.reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (const int error = folder_fd_ ? out_.open(folder, base) : errno; error != 0) {
        report_.failure(list, std::string("cannot write beside it: ") + strerror(error));
        return 1;
    }
    (void)fstat(out_.fd(), &temp_st_);
    stale_prefix_ = "." + base + ".update-";

    for (const std::string &c : comments_) {
        out_.put(c + "\n");
    }
    // Lines of files the walk does not reach stay as they are, ahead of it.
    for (Entry &e : entries_) {
        if (!in_scope(e.key)) {
            write_entry(e, e.path, e.stamp);
            kept_ += e.units();
        }
    }
    if (report_.progress_on()) {
        plan(limits);
    }
    bool cut_short = false;
    {
        FolderBudget budget(limits.folders);
        // The workers start with the first file to hash: until then, and with
        // nothing new at all, the lines kept are written as they come.
        std::optional<Pool> pool;
        uint64_t pooled = 0;
        uint64_t emitted = 0;
        const auto submit = [&](std::unique_ptr<Job> job) {
            if (!pool && !job->hash) {
                emit(*job);
                return;
            }
            if (!pool) {
                pool.emplace(limits, kernel, report_, [&](Job &j) {
                    emit(j);
                    emitted++;
                });
            }
            pooled++;
            pool->submit(std::move(job));
        };
        Walker walker(paths_, filters_, budget, [&] {
            if (pool) {
                pool->wait();
            }
        });
        size_t sequence = 0;
        bool walked = false;  // to its end
        for (Found f; !stopped();) {
            if (!walker.next(f)) {
                walked = true;
                break;
            }
            std::optional<Step> step;
            if (!f.error.empty()) {
                step = Step{Step::Kind::failed_walk, none, {}};
            } else if (step = step_for(f); !step) {
                continue;
            }
            auto job = std::make_unique<Job>();
            job->path = std::move(f.path);
            job->tag = sequence++;
            if (step->kind == Step::Kind::kept) {
                job->hash = false;
            } else {
                take_found(*job, f, filters_);
            }
            steps_.emplace(job->tag, *step);
            submit(std::move(job));
        }
        // Asked to stop, the run keeps what came out: the pool ends, its
        // workers finishing the files they hold, whose lines are not taken,
        // and every file not written yet keeps its old lines.
        while (walked && pool && emitted < pooled && !stopped() && !report_.broken()) {
            pool->wait();
        }
        cut_short = !walked || emitted < pooled;
        if (pool && !cut_short) {
            pool->finish();
        }
    }
    uint64_t unreached = 0;
    for (Entry &e : entries_) {
        if (e.done) {
            continue;
        }
        if (cut_short) {
            write_entry(e, e.path, e.stamp);
            unreached += e.units();
        } else {
            dropped_ += e.units();
            e.done = true;
        }
    }
    const mode_t mode = existed_ ? (list_st_.st_mode & 07777) : created_mode();
    const bool replaced = (existed_ && out_.same_as(target)) || out_.replace(target, mode);
    if (!replaced) {
        report_.failure(list, std::string("left as it was: ") + strerror(out_.error()));
        return 1;
    }
    report_.flush();
    std::string summary =
        escape(list) + (cut_short ? " updated in part, stopped by a signal: " : " updated: ") +
        std::to_string(kept_) + " kept, " + std::to_string(again_) + " hashed again, " +
        std::to_string(added_) + " added, " + std::to_string(dropped_) + " dropped";
    if (failed_ != 0) {
        summary += "; " + std::to_string(failed_) + " could not be read and keep what they had";
    }
    if (cut_short) {
        summary += "; " + std::to_string(unreached) + " not reached keep their lines";
    }
    report_.note(summary);
    return report_.failed() ? 1 : 0;
}

}  // namespace

int update_list(const std::string &list, const std::vector<std::string> &paths,
                const Filters &filters, const Limits &limits, const engine::Kernel &kernel,
                Report &report, const std::atomic<int> &stop) {
    Updater updater(paths, filters, report, stop);
    // Not blocked by a FIFO in its place: only a regular file is read.
    core::Fd fd(open(list.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd && errno != ENOENT) {
        report.failure(list, strerror(errno));
        return 1;
    }
    if (fd) {
        struct stat st {};
        const bool regular = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
        const bool good = regular && updater.read(fd.get(), escape(list));
        fd.reset();
        if (!regular) {
            report.failure(list, "not a regular file: a list to update is replaced whole");
        }
        if (!good) {
            return 1;
        }
    }
    return updater.run(list, limits, kernel);
}

int run_update(const Settings &s) {
    return update_list(*s.options.update, s.options.paths, s.filters, s.limits, s.kernel, s.report,
                       s.stop);
}

}  // namespace zelvo::scan
