// Hashing a collection: worker threads take files in walk order, each read
// once into an Image whose padding runs in the worker's own lanes, and the
// results come out in the order the files were handed in, at any number of
// workers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/archive.hpp"
#include "archive/members.hpp"
#include "core/fd.hpp"
#include "engine/file.hpp"
#include "engine/kernels.hpp"
#include "engine/reads.hpp"
#include "engine/tails.hpp"
#include "scan/lists/listfmt.hpp"
#include "scan/report/report.hpp"
#include "scan/walk/walk.hpp"

namespace zelvo::scan {

// Archives are read by the layer below; the scanner speaks of them by these names.
using archive::archive_kind;
using archive::archive_verdict;
using archive::ArchiveKind;
using archive::member_base_name;
using archive::Utf8Locale;
using archive::Verdict;
using archive::Voids;

// One image's result: its lines, or why there are none.
struct Outcome {
    std::string path;
    std::string error;     // non-empty: no lines, and this is why
    bool missing = false;  // the file is not there (`error` says how)
    Digests digests;
    bool in_archive = false;  // a member of the archive at `path`
    std::string member;       // its name in the archive
    uint64_t size = 0;        // of the image hashed
    uint32_t crc32 = 0;       // of the image, when the pool was asked for it
    bool unreadable = false;  // it could not be opened or read: nothing says it changed

    // A file's, its lines to come.
    static Outcome of_file(std::string path) {
        Outcome o;
        o.path = std::move(path);
        return o;
    }
    // A member's of the archive at `path`, its lines to come.
    static Outcome of_member(std::string path, std::string member) {
        Outcome o = of_file(std::move(path));
        o.in_archive = true;
        o.member = std::move(member);
        return o;
    }
    // No lines for the member, and why.
    static Outcome member_failed(std::string path, std::string member, std::string why) {
        Outcome o = of_member(std::move(path), std::move(member));
        o.error = std::move(why);
        return o;
    }
    // No lines for the file at `path` (or the archive as a whole), and why.
    static Outcome failed(std::string path, std::string why) {
        Outcome o = of_file(std::move(path));
        o.error = std::move(why);
        return o;
    }
    // The file could not be reached or opened, for `error` (an errno):
    // missing when it is not there, unreadable otherwise.
    static Outcome unreachable(std::string path, int error) {
        return unopened(std::move(path), engine::Failure::io(error));
    }
    // The file could not be opened, for `why`: another file took its
    // place, or the open failed as unreachable says.
    static Outcome unopened(std::string path, engine::Failure why) {
        Outcome o = failed(std::move(path), std::move(why.text));
        if (why.kind == engine::Failure::Kind::io) {
            o.missing = why.error == ENOENT || why.error == ENOTDIR;
            o.unreadable = !o.missing;
        }
        return o;
    }
};

// One file to hash. Its outcomes are printed together, in order: a file
// gives one, an archive one per member (in the archive's order) and one
// more when it is damaged beyond its members.
struct Job {
    std::shared_ptr<Folder> folder;  // null: `name` is relative to the working folder
    std::string name;
    std::string path;                      // as printed, and the name the methods select by
    size_t tag = 0;                        // the caller's
    bool hash = true;                      // false: the outcomes are known already
    bool skip_output = false;              // give nothing for the file standard output goes to
    ArchiveKind kind = ArchiveKind::none;  // none: hashed as a file
    // The members to hash, by their names in the archive; null: every one.
    std::function<bool(std::string_view)> want;
    std::vector<Outcome> outcomes;
    bool done = false;

    // The worker's own while it hashes: images still in the lanes, whether
    // the archive is still being read, and what its reading found. The
    // verdict waits for the images: they write into the outcomes, which stay
    // where they are until then.
    size_t images_out = 0;
    bool reading = false;
    std::string failure;        // the archive's own
    Voids voids = Voids::none;  // members' outcomes undone
};

// How many workers, files each reads at once, and folders held open, the
// descriptor limit allows.
struct Limits {
    size_t workers;
    size_t files;
    size_t folders;
};
// Raises the soft limit to the hard one first.
Limits plan_descriptors(size_t jobs);

class Pool {
  public:
    using Emit = std::function<void(Job &)>;
    // Starts the workers the system allows, at most `limits.workers`; none
    // at all throws std::runtime_error.
    Pool(const Limits &limits, const engine::Kernel &kernel, Report &report, Emit emit);
    ~Pool();
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    // Queues a job, waiting (and printing what is ready) while the window is full.
    void submit(std::unique_ptr<Job> job);
    // Prints what is ready, then waits a little for more.
    void wait();
    // Prints everything, and keeps the workers for more jobs.
    void drain();
    // Prints everything, then ends the workers.
    void finish();
    // Takes the CRC-32 too of each image of a size that `wanted` says (the
    // size is unknown for a member whose archive does not state it); before
    // the first job.
    void want_crc32(std::function<bool(std::optional<uint64_t>)> wanted) {
        crc32_ = std::move(wanted);
    }

  private:
    struct Pending;
    struct Worker;
    struct Archive;
    struct Spread;
    void work(Worker &w);
    void serve(Worker &w);
    // A worker's failure ends the run: thrown on the main thread, `mutex_` held.
    void throw_fatal() const;
    // Opens the job's file: an archive is read at once, a file joins the
    // worker's reads.
    void hash(Job &job, Worker &w);
    // Takes the next job, and more after small files; `mutex_` held.
    void take(Worker &w);
    // Reads a chunk of each of the worker's files, side by side in the lanes.
    void step_reads(Worker &w);
    // Starts reading an archive: its members join the worker's reads.
    void read_members(Job &job, engine::FileVersion version, Worker &w);
    // Reads the directory of a zip: a whole and sound one spreads its
    // members over the workers, taking `version`, and true says the job is
    // under way; else `version` stays the caller's.
    bool spread_zip(Job &job, engine::FileVersion &version, const Worker &w);
    // Gives the worker the next member waiting in a spread zip, when its
    // lanes have room for it: `lock` held on entry and exit.
    bool take_piece(Worker &w, std::unique_lock<std::mutex> &lock);
    // One of a spread zip's members has its outcome: the last one judges the zip.
    void piece_done(Spread &s);
    // Moves to the archive's next member it hashes: false at its end.
    bool next_member(Archive &a);
    // Takes the member that ended, whole or damaged, and moves to the next.
    bool member_ended(Archive &a, Worker &w);
    // Judges the archive read to its end.
    static void end_archive(Archive &a);
    // Keeps what the archive's end leaves of its members' outcomes, for settle.
    static void judge(Job &job, const archive::Verdict &verdict);
    // Takes the lines of the images done, publishing the jobs they finish.
    void collect(std::vector<std::unique_ptr<Pending>> &pending);
    // Applies an archive's verdict to its outcomes, then publishes the job.
    void settle(Job &job);
    void publish(Job &job);
    // Moves the jobs the walk staged into the window (`lock` held on entry
    // and exit); `all` wakes every worker, however few the jobs.
    void hand_over(std::unique_lock<std::mutex> &lock, bool all);
    // Prints the finished jobs at the front; `lock` is held on entry and exit.
    void emit_ready(std::unique_lock<std::mutex> &lock);
    void stop();

    const engine::Kernel &kernel_;
    bool forced_;
    size_t files_;
    Report &report_;
    Emit emit_;
    size_t window_cap_;
    bool output_is_file_ = false;
    std::function<bool(std::optional<uint64_t>)> crc32_;
    dev_t output_dev_ = 0;
    core::Fd descriptors_;  // /proc/self/fd, through which files are reopened
    ino_t output_ino_ = 0;

    // Young archives, watched for writes while they are read (a spread zip
    // by several workers): outlives them all.
    engine::Watcher archive_watches_;
    std::mutex mutex_;
    std::condition_variable work_cv_;  // a job is waiting, or the end
    std::condition_variable main_cv_;  // a job finished, or a folder was given back
    std::deque<std::unique_ptr<Job>> window_;
    std::deque<std::shared_ptr<Spread>> spreads_;  // zips with members no worker took yet
    std::vector<std::unique_ptr<Job>> staged_;     // the walk's, not yet in the window
    size_t front_ = 0;                             // sequence number of window_.front()
    size_t next_ = 0;                              // sequence number of the next job to take
    size_t idle_ = 0;                              // workers waiting for a job
    bool ending_ = false;
    std::string fatal_;                             // why a worker stopped, if one did
    std::vector<std::unique_ptr<Worker>> workers_;  // outlive the threads
    std::vector<std::thread> threads_;
};

// What a scan that names its images asks of each one as it is printed; the
// catalogues answer, the scan itself knows nothing of them.
class Namer {
  public:
    virtual ~Namer() = default;
    // Whether any image, or one of this size, is to be found by its CRC-32.
    virtual bool needs_crc32() const = 0;
    virtual bool needs_crc32(uint64_t size) const = 0;
    // Writes the outcome's name lines in place of its hash lines; false: the
    // outcome gives its hash lines as usual.
    virtual bool take(const Outcome &o, std::string &out) = 0;
};

// How a file found is read: as an archive when its name says it is one
// and archives are opened.
ArchiveKind kind_of(const std::string &name, const Filters &filters);

// Planned bytes of work for every file under the paths: files, bytes. The
// members of archives are counted as they are found.
std::pair<uint64_t, uint64_t> count_work(const std::vector<std::string> &paths,
                                         const Filters &filters, size_t folders);

// Makes `job` hash the file the walk found: as an archive when its name says
// so, its members chosen by the filters. Where the walk failed, the job
// hashes nothing and gives the walk's error.
void take_found(Job &job, Found &found, const Filters &filters);

}  // namespace zelvo::scan
