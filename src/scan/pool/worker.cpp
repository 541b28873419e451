#include "scan/pool/worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "archive/kinds.hpp"
#include "core/regular_file.hpp"
#include "engine/image.hpp"
#include "engine/lanes.hpp"
#include "feed/members.hpp"
#include "feed/spread.hpp"
#include "scan/walk/descriptors.hpp"

namespace zelvo::scan {

namespace {

// Keeps what the archive's end leaves of its members' outcomes, for settle.
void judge(Job &job, const archive::Verdict &verdict) {
    job.scratch.voids = verdict.voids;
    job.scratch.failure = verdict.failure;
}

}  // namespace

// An image in the lanes, and the outcome of its job that its lines go to.
struct Worker::Pending {
    Pending(Job &j, size_t at, std::string_view name, uint64_t w, const Board &board,
            std::optional<uint64_t> size)
        : job(j), outcome(at), image(name), work(w) {
        if (board.sums) {
            const sums::Wanted wanted = board.sums(name, size);
            if (wanted.crc32 || wanted.sha1 || wanted.sha256 || wanted.headerless) {
                provisional = wanted.provisional;
                sums = std::make_unique<sums::Sums>(wanted);
                image.observe(sums.get());
            }
        }
    }
    Job &job;
    size_t outcome;
    engine::Image image;
    uint64_t work;
    std::unique_ptr<sums::Sums> sums;  // when a catalogue asks any of the image
    bool provisional = false;          // asked before the catalogues were known
    std::shared_ptr<Spread> spread;    // the zip it is a member of, when spread
};

// An archive a worker reads: its members one after another, each into an
// image of its own whose chunks join the worker's lanes beside its files'
// and its other archives' members.
struct Worker::Archive {
    // Decoded ahead on a thread of its own when `ahead` and one can be started.
    Archive(Job &j, engine::FileVersion v, bool ahead)
        : job(j),
          own(std::move(v)),
          large(archive::kind_row(j.kind).large_decoder),
          feed(own.fd(), j.path, j.kind, j.want, ahead, true) {}
    // One member of a spread zip, whose descriptor stays the zip's; inflated
    // ahead on a thread of its own when `ahead` and one can be started.
    Archive(std::shared_ptr<Spread> s, const Spread::Piece &p, bool ahead)
        : job(s->job),
          large(s->large(p)),
          spread(std::move(s)),
          piece(p),
          feed(spread->version.fd(), spread->directory, piece.member, ahead) {}
    Archive(const Archive &) = delete;
    Archive &operator=(const Archive &) = delete;

    Job &job;
    engine::FileVersion own;  // none for a piece: its descriptor is the spread zip's
    bool large;
    std::shared_ptr<Spread> spread;  // set: this reads one member of that zip
    Spread::Piece piece{};
    // Last, so that it goes first: a thread reading ahead may still read
    // the descriptor, this one's own or the spread zip's.
    feed::MemberFeed feed;
    std::span<const uint8_t> chunk;    // of the member, pulled last
    std::unique_ptr<Pending> current;  // the member being read
    bool sized = false;
    bool begun = false;   // the piece's member was taken
    bool failed = false;  // and ended damaged: its outcome is final
};

Worker::Worker(const engine::Kernel &kernel, bool forced, size_t files, Board &board)
    : board_(board),
      kernel_(kernel),
      forced_(forced),
      files_(files),
      tails_(kernel, forced),
      reads_(kernel, forced, files, buffer_size) {}

Worker::~Worker() = default;

size_t Worker::sources() const { return reads_.size() + archives_.size(); }

// Pieces of spread zips whose members this worker decompresses.
size_t Worker::inflating() const {
    return static_cast<size_t>(std::count_if(archives_.begin(), archives_.end(), [](const auto &a) {
        return a->spread && !a->spread->stored(a->piece);
    }));
}

bool Worker::reads_ahead() const {
    return std::any_of(archives_.begin(), archives_.end(),
                       [](const auto &a) { return a->feed.reads_ahead(); });
}

bool Worker::holds_large() const {
    return std::any_of(archives_.begin(), archives_.end(), [](const auto &a) { return a->large; });
}

policy::Held Worker::held() const {
    return {sources(),           files_,       holds_large(), inflating(), !archives_.empty(),
            reads_.holds_long(), reads_ahead()};
}

bool Worker::next_member(Archive &a) {
    Job &job = a.job;
    feed::Member member;
    if (a.spread) {
        // Its one member, named and counted when the zip was opened.
        if (a.begun) {
            return false;
        }
        a.begun = true;
        Outcome &o = job.outcomes[a.piece.outcome];
        if (!a.feed.next(member)) {
            o.error = a.feed.failure().empty() ? "cannot be read" : a.feed.failure();
            a.failed = true;
            board_.report.finished(0);
            return false;
        }
        a.sized = true;
        const uint64_t size = a.spread->directory.members[a.piece.member].size;
        const std::string_view base = member_base_name(o.member);
        a.current = std::make_unique<Pending>(job, a.piece.outcome, base,
                                              engine::planned_work(base, size), board_, size);
        a.current->spread = a.spread;
        return true;
    }
    while (a.feed.next(member)) {
        if (member.name.empty()) {
            job.outcomes.push_back(Outcome::failed(job.path, feed::nameless));
            board_.report.finished(0);
            continue;
        }
        const std::string_view base = member_base_name(member.name);
        a.sized = member.size.has_value();
        const uint64_t work = member.size ? engine::planned_work(base, *member.size) : 0;
        board_.report.found(1, work);
        job.outcomes.push_back(Outcome::of_member(job.path, std::move(member.name)));
        job.outcomes.back().dev = job.scratch.dev;
        job.outcomes.back().ino = job.scratch.ino;
        a.current = std::make_unique<Pending>(job, job.outcomes.size() - 1,
                                              member_base_name(job.outcomes.back().member), work,
                                              board_, member.size);
        return true;
    }
    return false;
}

bool Worker::member_ended(Archive &a) {
    Job &job = a.job;
    if (a.feed.state() == feed::MemberFeed::State::whole) {
        Pending &p = *a.current;
        if (!a.sized) {
            p.work = engine::planned_work(member_base_name(job.outcomes[p.outcome].member),
                                          p.image.size());
            board_.report.found(0, p.work);
        }
        p.image.end(tails_);
        if (!a.spread) {
            job.scratch.images_out++;
        }
        pending_.push_back(std::move(a.current));
    } else {
        job.outcomes[a.current->outcome].error = a.feed.damage();
        a.current.reset();  // no tails out yet: nothing writes into it
        a.failed = true;
        board_.report.finished(0);
    }
    return next_member(a);
}

bool Worker::spread_zip(Job &job, engine::FileVersion &version) {
    archive::ZipDirectory directory = archive::read_zip_directory(version.fd());
    if (!directory.whole || !directory.failure.empty()) {
        return false;  // read as a stream, which says what is wrong
    }
    version.watch(board_.archive_watches);
    auto s = std::make_shared<Spread>(job, std::move(version), std::move(directory));
    const std::vector<archive::ZipMember> &members = s->directory.members;
    const feed::SpreadPlan plan = feed::plan_spread(s->directory, job.want);
    const size_t first = job.outcomes.size();
    for (const feed::Planned &p : plan.members) {
        const archive::ZipMember &m = members[p.member];
        job.outcomes.push_back(m.name.empty() ? Outcome::failed(job.path, p.why)
                                              : Outcome::member_failed(job.path, m.name, p.why));
        job.outcomes.back().dev = job.scratch.dev;
        job.outcomes.back().ino = job.scratch.ino;
        if (!p.why.empty()) {
            board_.report.found(1, 0);
            board_.report.finished(0);
        } else {
            board_.report.found(1, engine::planned_work(member_base_name(m.name), m.size));
        }
    }
    for (const size_t at : plan.order) {
        s->pieces.push_back({plan.members[at].member, first + at});
    }
    s->left = s->pieces.size();
    if (s->pieces.empty()) {
        s->left = 1;
        piece_done(*s);
        return true;
    }
    board_.spread(std::move(s), sources() < files_);
    return true;
}

void Worker::piece_done(Spread &s) const {
    if (s.left.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // Every member has its outcome, and no reader of the zip is left. A
    // sound directory leaves no damage outside the members.
    const bool whole_members =
        std::any_of(s.job.outcomes.begin(), s.job.outcomes.end(),
                    [](const Outcome &o) { return o.in_archive && o.error.empty(); });
    judge(s.job, archive::archive_verdict(s.job.kind, {}, s.version.verdict(), whole_members, {}));
    settle(s.job);
}

void Worker::end_archive(Archive &a) {
    a.job.scratch.reading = false;
    judge(a.job, a.feed.verdict(a.own.verdict()));
}

void Worker::read_members(Job &job, engine::FileVersion version) {
    job.scratch.reading = true;
    if (!utf8_) {
        utf8_.emplace();
    }
    // Decoding is the slow part of a compressed stream: one on a thread of
    // its own overlaps it with the digest. One per worker keeps the threads
    // to twice the workers.
    auto a = std::make_unique<Archive>(job, std::move(version),
                                       archive::kind_row(job.kind).decoded && !reads_ahead());
    a->own.watch(board_.archive_watches);
    if (next_member(*a)) {
        archives_.push_back(std::move(a));
        return;
    }
    end_archive(*a);
    a.reset();
    if (archives_.empty()) {
        utf8_.reset();
    }
    if (job.scratch.images_out == 0) {
        settle(job);
    }
}

void Worker::settle(Job &job) const {
    if (job.scratch.voids != archive::Voids::none) {
        std::erase_if(job.outcomes, [&](const Outcome &o) {
            return o.in_archive && (job.scratch.voids == archive::Voids::all || o.error.empty());
        });
    }
    if (!job.scratch.failure.empty()) {
        job.outcomes.push_back(Outcome::failed(job.path, std::move(job.scratch.failure)));
    }
    board_.publish(job);
}

void Worker::open(Job &job) {
    // The time is taken before the look: a file whose times lie before this
    // tick needs no watch.
    engine::FileVersion version = engine::FileVersion::open([&](struct stat *st) {
        return open_retrying(
            [&] {
                const int dirfd = job.folder ? job.folder->fd() : AT_FDCWD;
                const int fd = job.listed && job.folder
                                   ? zelvo_open_listed(dirfd, job.name.c_str(), st)
                                   : zelvo_look_needed;
                return fd != zelvo_look_needed ? fd
                                               : zelvo_open_regular_in(board_.descriptors, dirfd,
                                                                       job.name.c_str(), true, st);
            },
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    });
    release_folder(job);
    Outcome o = Outcome::of_file(job.path);
    const uint64_t size = static_cast<uint64_t>(version.opened().st_size);
    if (version) {
        o.dev = job.scratch.dev = static_cast<uint64_t>(version.opened().st_dev);
        o.ino = job.scratch.ino = static_cast<uint64_t>(version.opened().st_ino);
        o.identity = zelvo_identity_of(version.opened());
        o.quiet = version.quiet();
    }
    if (!version.regular()) {
        o.error = "no longer a regular file";
    } else if (!version) {
        o = Outcome::unopened(job.path, version.failure());
    } else if (job.skip_output && board_.output_is_file &&
               version.opened().st_dev == board_.output_dev &&
               version.opened().st_ino == board_.output_ino) {
        // Its lines would describe a file still being written: it gives none.
        version.close();
        board_.report.finished(0);
        board_.publish(job);
        return;
    } else if (archive::kind_row(job.kind).directory && spread_zip(job, version)) {
        return;
    } else if (job.kind != ArchiveKind::none) {
        (void)posix_fadvise(version.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
        read_members(job, std::move(version));
        return;
    } else {
        small_run_ = size <= buffer_size;
        if (!small_run_) {  // more than one read
            (void)posix_fadvise(version.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        job.outcomes.push_back(std::move(o));
        auto p = std::make_unique<Pending>(job, 0, job.path, engine::planned_work(job.path, size),
                                           board_, size);
        reads_.add(std::move(version), p->image, p.get());
        reading_.push_back(std::move(p));
        return;
    }
    job.outcomes.push_back(std::move(o));
    board_.report.finished(0);
    board_.publish(job);
}

void Worker::release_folder(Job &job) const {
    // A job hashed before the catalogues are known may have to be opened
    // again, from its folder.
    if (job.folder && (board_.sums_known == nullptr || board_.sums_known->load())) {
        // The walk may wait for a folder to be given back: this one closes
        // it if no other holds it.
        const bool last = job.folder.use_count() == 1;
        job.folder.reset();
        if (last) {
            board_.folder_released();
        }
    }
}

void Worker::open_all(std::span<Job *const> jobs) {
    requests_.clear();
    if (small_run_ && (!loader_ || !loader_->refused())) {
        for (Job *job : jobs) {
            if (job->listed && job->folder && job->kind == ArchiveKind::none) {
                requests_.push_back({&job->folder, job->name.c_str(),
                                     job->skip_output && board_.output_is_file, board_.output_dev,
                                     board_.output_ino});
            }
        }
    }
    if (!requests_.empty()) {
        if (!loader_) {
            loader_ = std::make_unique<Loader>();
        }
        loader_->load(requests_, loaded_);
    }
    whole_run_ = !requests_.empty() && requests_.size() == jobs.size() &&
                 std::none_of(loaded_.begin(), loaded_.end(), [](const Loader::Loaded &l) {
                     return l.state == Loader::Loaded::State::declined;
                 });
    size_t at = 0;
    for (Job *job : jobs) {
        const bool asked = at < requests_.size() && requests_[at].folder == &job->folder;
        if (asked && loaded_[at].state != Loader::Loaded::State::declined) {
            take_loaded(*job, loaded_[at]);
        } else {
            // A batch taken for the loader may hold more than the reads
            // have room for: the descriptors planned per worker stay the bound.
            while (reads_.full()) {
                step();
            }
            open(*job);
        }
        at += asked ? 1 : 0;
    }
    if (whole_.empty()) {
        return;
    }
    engine::digest_segments(whole_segments_, kernel_, forced_);
    whole_segments_.clear();
    for (std::unique_ptr<Pending> &p : whole_) {
        p->image.end(tails_);
        p->job.scratch.images_out++;
        pending_.push_back(std::move(p));
    }
    whole_.clear();
}

void Worker::take_loaded(Job &job, const Loader::Loaded &loaded) {
    release_folder(job);
    small_run_ = true;
    Outcome o = Outcome::of_file(job.path);
    o.dev = job.scratch.dev = static_cast<uint64_t>(loaded.opened.st_dev);
    o.ino = job.scratch.ino = static_cast<uint64_t>(loaded.opened.st_ino);
    if (loaded.state == Loader::Loaded::State::failed) {
        o.error = loaded.why.text;
        o.unreadable = loaded.why.kind == engine::Failure::Kind::io;
        job.outcomes.push_back(std::move(o));
        board_.report.finished(0);
        board_.publish(job);
        return;
    }
    const auto size = static_cast<uint64_t>(loaded.opened.st_size);
    job.outcomes.push_back(std::move(o));
    auto p = std::make_unique<Pending>(job, 0, job.path, engine::planned_work(job.path, size),
                                       board_, size);
    if (!loaded.bytes.empty()) {
        engine::Segment runs[engine::Image::max_segments];
        const size_t n = p->image.segments(loaded.bytes, runs);
        whole_segments_.insert(whole_segments_.end(), runs, runs + n);
    }
    whole_.push_back(std::move(p));
}

void Worker::collect() {
    std::erase_if(pending_, [&](const std::unique_ptr<Pending> &p) {
        if (!p->image.done()) {
            return false;
        }
        Job &job = p->job;
        Outcome &o = job.outcomes[p->outcome];
        o.digests = digests_of(p->image.lines());
        o.size = p->image.size();
        if (p->sums) {
            p->sums->finish();
            o.sums = std::make_unique<Outcome::Sums>(
                Outcome::Sums{p->sums->whole(), p->sums->cuts(), p->provisional});
        }
        board_.report.finished(p->work);
        if (p->spread) {
            piece_done(*p->spread);
        } else if (--job.scratch.images_out == 0 && !job.scratch.reading) {
            settle(job);
        }
        return true;
    });
}

void Worker::step() {
    members_.clear();
    for (const std::unique_ptr<Archive> &a : archives_) {
        a->chunk = a->feed.pull();
        if (!a->chunk.empty()) {
            engine::Segment runs[engine::Image::max_segments];
            const size_t n = a->current->image.segments(a->chunk, runs);
            members_.insert(members_.end(), runs, runs + n);
        }
    }
    reads_.step(ended_, members_);
    for (const engine::Reads::Ended &e : ended_) {
        const auto at = std::find_if(reading_.begin(), reading_.end(),
                                     [&](const auto &p) { return p.get() == e.owner; });
        std::unique_ptr<Pending> p = std::move(*at);
        reading_.erase(at);
        Job &job = p->job;
        if (e.error) {
            job.outcomes[p->outcome].error = e.error.text;
            job.outcomes[p->outcome].unreadable = e.error.kind == engine::Failure::Kind::io;
            board_.report.finished(0);
            board_.publish(job);
            continue;
        }
        p->image.end(tails_);
        job.scratch.images_out++;
        pending_.push_back(std::move(p));
    }
    ended_.clear();
    std::vector<Job *> read;                      // archives read to their end
    std::vector<std::shared_ptr<Spread>> failed;  // spread zips with a member damaged
    std::erase_if(archives_, [&](std::unique_ptr<Archive> &a) {
        if (a->feed.state() == feed::MemberFeed::State::reading || member_ended(*a)) {
            return false;
        }
        if (a->spread) {
            if (a->failed) {
                failed.push_back(std::move(a->spread));
            }
            a.reset();
            return true;
        }
        end_archive(*a);
        read.push_back(&a->job);
        a.reset();
        return true;
    });
    if (archives_.empty()) {
        utf8_.reset();
    }
    for (Job *job : read) {
        if (job->scratch.images_out == 0) {
            settle(*job);
        }
    }
    for (const std::shared_ptr<Spread> &s : failed) {
        piece_done(*s);
    }
    tails_.pump();
    collect();
}

void Worker::open_piece(std::shared_ptr<Spread> s, const Spread::Piece &piece, bool ahead) {
    auto a = std::make_unique<Archive>(std::move(s), piece, ahead);
    if (next_member(*a)) {
        archives_.push_back(std::move(a));
        return;
    }
    std::shared_ptr<Spread> zip = std::move(a->spread);
    a.reset();
    piece_done(*zip);
}

void Worker::pump() {
    tails_.pump();
    collect();
}

void Worker::drain() {
    tails_.drain();
    collect();
}

void Worker::abandon() {
    archives_.clear();
    utf8_.reset();
}

}  // namespace zelvo::scan
