// One worker's side of the pool: the files and archives it reads side by
// side, their images in its lanes, and the outcomes they fill. What it
// shares with the other workers (the window, the zips spread over them)
// goes through the board, which the pool keeps; the worker decides nothing
// of whom to serve next.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "archive/archive.hpp"
#include "archive/zip.hpp"
#include "core/fd.hpp"
#include "engine/file.hpp"
#include "engine/kernels.hpp"
#include "engine/reads.hpp"
#include "engine/tails.hpp"
#include "feed/members.hpp"
#include "scan/pool/job.hpp"
#include "scan/pool/loader.hpp"
#include "scan/pool/policy.hpp"
#include "scan/report/report.hpp"
#include "scan/sums/sums.hpp"

namespace zelvo::scan {

// A zip whose directory is whole and sound, its members spread over the
// workers, each read by a feed of its own over the one descriptor. The
// outcomes are laid out in the zip's order when it is opened; each member's
// worker fills its own.
struct Spread {
    Spread(Job &j, engine::FileVersion v, archive::ZipDirectory d)
        : job(j), version(std::move(v)), directory(std::move(d)) {}

    Job &job;
    // Read by every piece's feed, each of which holds the spread; watched
    // in the board's watcher of archives.
    engine::FileVersion version;
    archive::ZipDirectory directory;
    struct Piece {
        size_t member;   // in the directory
        size_t outcome;  // in the job
    };
    std::vector<Piece> pieces;     // largest first
    size_t taken = 0;              // pieces given to workers, under the pool's lock
    std::atomic<size_t> left = 0;  // pieces without their outcome yet
    bool large(const Piece &p) const { return directory.members[p.member].large_decoder(); }
    bool stored(const Piece &p) const { return directory.members[p.member].stored(); }
    policy::Piece rules_view(const Piece &p) const {
        const archive::ZipMember &m = directory.members[p.member];
        return {m.large_decoder(), m.stored(), m.size, m.packed};
    }
};

// What every worker shares, kept by the pool.
struct Board {
    explicit Board(Report &r) : report(r) {}
    Report &report;
    // The sums an image of this name and size (unknown for some members)
    // takes beside its digests; null: none.
    std::function<sums::Wanted(std::string_view, std::optional<uint64_t>)> sums;
    // Whether `sums` gives its final answers; null: from the start.
    const std::atomic<bool> *sums_known = nullptr;
    // What the streams decoded ahead hold together beyond a few blocks each.
    archive::AheadBudget *ahead = nullptr;
    int descriptors = -1;  // /proc/self/fd, through which files are reopened
    // The file standard output goes to, which gives no lines.
    bool output_is_file = false;
    dev_t output_dev = 0;
    ino_t output_ino = 0;
    // Young archives, watched for writes while they are read (a spread zip
    // by several workers): outlives them all.
    engine::Watcher archive_watches;

    // The job has all its outcomes.
    std::function<void(Job &)> publish;
    // A folder of the walk's may have been given back.
    std::function<void()> folder_released;
    // The members of a zip wait for workers; `room`: its opener takes one
    // itself.
    std::function<void(std::shared_ptr<Spread>, bool room)> spread;
    // A compressed member of a spread zip was read, whole or not.
    std::function<void()> inflated;
};

class Worker {
  public:
    static constexpr size_t buffer_size = size_t{64} << 10;

    // Reads at most `files` files side by side.
    Worker(const engine::Kernel &kernel, bool forced, size_t files, Board &board);
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    // Opens the job's file: an archive is read at once, a file joins the reads.
    void open(Job &job);
    // Opens the files of all the jobs: after a small file, those their
    // folders' listings gave as regular files are read whole in the loader's
    // table of descriptors, and digested side by side; the others, and any
    // the loader declines, as open() does.
    void open_all(std::span<Job *const> jobs);
    // Starts reading one member of a spread zip; `ahead` on a thread of its own.
    void open_piece(std::shared_ptr<Spread> s, const Spread::Piece &piece, bool ahead);
    // Reads a chunk of each file and member it holds, side by side in the
    // lanes; with nothing to read, waits for a decoder ahead, unless `busy`
    // says there is other work.
    void step(bool busy = false);
    // Runs the tails that are due and takes the images done.
    void pump();
    // Finishes what waits in the lanes.
    void drain();
    // After a fatal failure: lets go of every archive, on this thread.
    void abandon();
    void stop_watching() { reads_.stop_watching(); }

    // What it holds, as the pool's rules see it.
    policy::Held held() const;
    size_t sources() const;
    bool reads_ahead() const;
    bool pending() const { return !pending_.empty(); }
    // The file opened last was read in one chunk.
    bool small_run() const { return small_run_; }
    // How many sources to hold after a small file: a lane's worth, or the
    // loader's batch while it reads every file it is asked.
    size_t batch() const { return whole_run_ ? std::max(files_, Loader::batch) : files_; }

    struct Pending;
    struct InArchive;
    struct Archive;

  private:
    // Lets go of the folder the job's file was opened in.
    void release_folder(Job &job) const;
    // Takes a file the loader read, or failed to: its image joins those
    // open_all digests.
    void take_loaded(Job &job, const Loader::Loaded &loaded);
    size_t inflating() const;
    bool holds_large() const;
    // Starts reading an archive: its members join the reads.
    void read_members(Job &job, engine::FileVersion version);
    // Reads the directory of a zip: a whole and sound one spreads its
    // members over the workers, taking `version`, and true says the job is
    // under way; else `version` stays the caller's.
    bool spread_zip(Job &job, engine::FileVersion &version);
    // Opens the archive's next member it hashes beside those open; `wait`
    // for one not decoded yet.
    feed::MemberFeed::Opened next_member(Archive &a, bool wait);
    // Takes the member that ended, whole or damaged, and closes it.
    void member_ended(Archive &a, InArchive &open);
    // Opens the members decoded, while the lanes have room (`force`: one
    // at least), and takes a chunk of each member open; false: nothing
    // came, nor did anything end.
    bool gather(Archive &a, bool force);
    // Digests more of the members decoded ahead, as far as their decoders
    // went: one chunk a step would hold a decoder to the pace of the
    // members this worker decodes itself.
    void catch_up();
    // A spread zip's member is read: its room among the members the pool
    // inflates is free.
    void piece_closed(const Archive &a) const;
    // One of a spread zip's members has its outcome: the last one judges the zip.
    void piece_done(Spread &s) const;
    // Judges the archive read to its end.
    static void end_archive(Archive &a);
    // Takes the lines of the images done, publishing the jobs they finish.
    void collect();
    // Applies an archive's verdict to its outcomes, then publishes the job.
    void settle(Job &job) const;

    Board &board_;
    const engine::Kernel &kernel_;
    bool forced_;
    size_t files_;
    engine::Tails tails_;
    engine::Reads reads_;
    std::vector<std::unique_ptr<Pending>> reading_;  // files in `reads_`
    std::vector<std::unique_ptr<Pending>> pending_;  // images whose tails run
    std::vector<engine::Reads::Ended> ended_;
    // Held while archives are read, which outlive none of it.
    std::optional<archive::Utf8Locale> utf8_;
    std::vector<std::unique_ptr<Archive>> archives_;
    std::vector<engine::Segment> members_;  // the chunks of their members in a step
    bool small_run_ = false;
    std::unique_ptr<Loader> loader_;  // started at the first small files listed
    bool whole_run_ = false;          // its last load declined none
    std::vector<Loader::Request> requests_;
    std::vector<Loader::Loaded> loaded_;
    std::vector<std::unique_ptr<Pending>> whole_;  // read by the loader, to digest
    std::vector<engine::Segment> whole_segments_;
};

}  // namespace zelvo::scan
