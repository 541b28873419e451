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

// Rounds of catch_up a step: as many as the chunks a decoder holds ahead
// before it waits. A round takes a chunk of the members of which the
// decoder holds half of that or more: it may be about to wait. Those chunks go
// through the lanes without the other members', on fewer chains, so no
// more of them than that.
constexpr size_t catch_up_rounds = feed::MemberFeed::chunks_ahead;
constexpr size_t catch_up_from = feed::MemberFeed::chunks_ahead / 2;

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

// A member being read, into an image of its own.
struct Worker::InArchive {
    size_t id;  // in the feed
    std::unique_ptr<Pending> current;
    bool sized;                      // the archive stated its size
    std::span<const uint8_t> chunk;  // taken last
};

// An archive a worker reads: its members, each into an image of its own
// whose chunks join the worker's lanes beside its files' and its other
// archives' members. A stream decoded ahead gives several members side by
// side, those its decoder reached while the worker digested the one before.
struct Worker::Archive {
    // Decoded ahead on a thread of its own when `ahead` and one can be started.
    Archive(Job &j, engine::FileVersion v, bool ahead, archive::AheadBudget *shared)
        : job(j),
          own(std::move(v)),
          large(archive::kind_row(j.kind).large_decoder),
          feed(own.fd(), j.path, j.kind, j.want, ahead, true, shared) {}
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
    std::vector<InArchive> open;  // the members being read, in the archive's order
    bool ended = false;           // no member is left to open
    bool begun = false;           // the piece's member was taken
    bool failed = false;          // and ended damaged: its outcome is final
};

Worker::Worker(const engine::Kernel &kernel, bool forced, size_t files, Board &board)
    : board_(board),
      kernel_(kernel),
      forced_(forced),
      files_(files),
      tails_(kernel, forced),
      reads_(kernel, forced, files, buffer_size) {}

Worker::~Worker() = default;

size_t Worker::sources() const {
    size_t n = reads_.size();
    for (const std::unique_ptr<Archive> &a : archives_) {
        n += std::max<size_t>(a->open.size(), 1);  // one between two members
    }
    return n;
}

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
    const bool alone = std::any_of(archives_.begin(), archives_.end(), [](const auto &a) {
        return a->spread && policy::inflates_alone(a->spread->rules_view(a->piece));
    });
    return {sources(),           files_,        holds_large(), inflating(), !archives_.empty(),
            reads_.holds_long(), reads_ahead(), alone};
}

feed::MemberFeed::Opened Worker::next_member(Archive &a, bool wait) {
    using Opened = feed::MemberFeed::Opened;
    Job &job = a.job;
    feed::Member member;
    size_t id = 0;
    if (a.spread) {
        // Its one member, named and counted when the zip was opened.
        if (a.begun) {
            return Opened::end;
        }
        a.begun = true;
        Outcome &o = job.outcomes[a.piece.outcome];
        if (a.feed.open(member, id, true) != Opened::member) {
            o.error = a.feed.failure().empty() ? "cannot be read" : a.feed.failure();
            a.failed = true;
            board_.report.finished(0);
            return Opened::end;
        }
        const uint64_t size = a.spread->directory.members[a.piece.member].size;
        const std::string_view base = member_base_name(o.member);
        a.open.push_back({id,
                          std::make_unique<Pending>(job, a.piece.outcome, base,
                                                    engine::planned_work(base, size), board_, size),
                          true,
                          {}});
        a.open.back().current->spread = a.spread;
        return Opened::member;
    }
    for (;;) {
        const Opened opened = a.feed.open(member, id, wait);
        if (opened != Opened::member) {
            a.ended = opened == Opened::end;
            return opened;
        }
        if (member.name.empty()) {
            job.outcomes.push_back(Outcome::failed(job.path, feed::nameless));
            board_.report.finished(0);
            a.feed.close(id);
            continue;
        }
        const std::string_view base = member_base_name(member.name);
        const uint64_t work = member.size ? engine::planned_work(base, *member.size) : 0;
        board_.report.found(1, work);
        job.outcomes.push_back(Outcome::of_member(job.path, std::move(member.name)));
        job.outcomes.back().dev = job.scratch.dev;
        job.outcomes.back().ino = job.scratch.ino;
        a.open.push_back({id,
                          std::make_unique<Pending>(job, job.outcomes.size() - 1,
                                                    member_base_name(job.outcomes.back().member),
                                                    work, board_, member.size),
                          member.size.has_value(),
                          {}});
        return Opened::member;
    }
}

void Worker::member_ended(Archive &a, InArchive &open) {
    Job &job = a.job;
    if (a.feed.state(open.id) == feed::MemberFeed::State::whole) {
        Pending &p = *open.current;
        if (!open.sized) {
            p.work = engine::planned_work(member_base_name(job.outcomes[p.outcome].member),
                                          p.image.size());
            board_.report.found(0, p.work);
        }
        p.image.end(tails_);
        if (!a.spread) {
            job.scratch.images_out++;
        }
        pending_.push_back(std::move(open.current));
    } else {
        job.outcomes[open.current->outcome].error = a.feed.damage(open.id);
        open.current.reset();  // no tails out yet: nothing writes into it
        a.failed = true;
        board_.report.finished(0);
    }
    a.feed.close(open.id);
}

bool Worker::gather(Archive &a, bool force) {
    bool moved = false;
    // The members the decoder reached join the lanes while they have room,
    // one at least.
    while (!a.spread && !a.ended && (a.open.empty() || sources() < files_ || force)) {
        const feed::MemberFeed::Opened opened = next_member(a, false);
        if (opened == feed::MemberFeed::Opened::later) {
            break;
        }
        moved = true;
        force = false;
    }
    for (InArchive &o : a.open) {
        o.chunk = a.feed.take(o.id);
        if (!o.chunk.empty()) {
            engine::Segment runs[engine::Image::max_segments];
            const size_t n = o.current->image.segments(o.chunk, runs);
            members_.insert(members_.end(), runs, runs + n);
            moved = true;
        } else if (a.feed.state(o.id) != feed::MemberFeed::State::reading) {
            moved = true;
        }
    }
    return moved;
}

void Worker::catch_up() {
    // A decoder ahead holds a few blocks at least: as many rounds take them.
    for (size_t round = 0; round < catch_up_rounds; round++) {
        members_.clear();
        for (const std::unique_ptr<Archive> &a : archives_) {
            if (!a->feed.reads_ahead()) {
                continue;
            }
            for (InArchive &o : a->open) {
                if (a->feed.state(o.id) != feed::MemberFeed::State::reading ||
                    a->feed.decoded(o.id) < catch_up_from) {
                    continue;
                }
                o.chunk = a->feed.take(o.id);
                if (!o.chunk.empty()) {
                    engine::Segment runs[engine::Image::max_segments];
                    const size_t n = o.current->image.segments(o.chunk, runs);
                    members_.insert(members_.end(), runs, runs + n);
                }
            }
        }
        if (members_.empty()) {
            return;
        }
        engine::digest_segments(members_, kernel_, forced_);
    }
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

void Worker::piece_closed(const Archive &a) const {
    if (!a.spread->stored(a.piece)) {
        board_.inflated();
    }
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
                                       archive::kind_row(job.kind).decoded && !reads_ahead(),
                                       board_.ahead);
    a->own.watch(board_.archive_watches);
    if (next_member(*a, true) == feed::MemberFeed::Opened::member) {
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
    // A file opened here rather than by the loader, or an archive, waits in
    // the reads: while jobs keep coming it would wait for the walk's end,
    // and with it every result after it.
    if (sources() != 0) {
        step(true);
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

void Worker::step(bool busy) {
    members_.clear();
    bool moved = false;
    for (const std::unique_ptr<Archive> &a : archives_) {
        moved = gather(*a, false) || moved;
    }
    if (!moved && reads_.empty() && !busy) {
        // Nothing to digest: wait for a decoder ahead rather than spin. One
        // that holds a member decoded and not opened opens it, lanes full
        // or not: what it holds may be all the room it has to decode more.
        for (const std::unique_ptr<Archive> &a : archives_) {
            if (a->feed.reads_ahead() && !a->ended) {
                a->feed.wait();
                (void)gather(*a, true);
                break;
            }
        }
    }
    reads_.step(ended_, members_);
    catch_up();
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
        std::erase_if(a->open, [&](InArchive &o) {
            if (a->feed.state(o.id) == feed::MemberFeed::State::reading) {
                return false;
            }
            member_ended(*a, o);
            return true;
        });
        if (a->open.empty() && !a->spread && !a->ended) {
            (void)next_member(*a, false);  // the next one, or the end
        }
        if (!a->open.empty() || (!a->spread && !a->ended)) {
            return false;
        }
        if (a->spread) {
            piece_closed(*a);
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
    if (next_member(*a, true) == feed::MemberFeed::Opened::member) {
        archives_.push_back(std::move(a));
        return;
    }
    piece_closed(*a);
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
