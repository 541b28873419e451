#include "scan/pool/pool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "archive/archive.hpp"
#include "archive/kinds.hpp"
#include "archive/read_ahead.hpp"
#include "archive/zip.hpp"
#include "core/fd.hpp"
#include "core/regular_file.hpp"
#include "engine/file.hpp"
#include "engine/image.hpp"
#include "feed/members.hpp"
#include "feed/spread.hpp"
#include "scan/pool/crc32.hpp"
#include "scan/pool/policy.hpp"
#include "scan/walk/descriptors.hpp"

namespace zelvo::scan {

using engine::error_text;

namespace {

// Each file read side by side holds one: the lanes take a chunk of each in turn.
constexpr size_t buffer_size = size_t{64} << 10;
// A result waits in memory in about a hundred bytes; this many keep every
// worker busy while a big file early in the walk is still being read.
constexpr size_t window_results = 1 << 16;
constexpr auto redraw_every = std::chrono::milliseconds(100);
// Room kept for the run's own allocations (lists, archives' buffers) when
// memory is too short for every worker planned.
constexpr size_t headroom_size = size_t{32} << 20;

}  // namespace

namespace {

// Descriptors open already, inherited ones included: they count against the limit too.
size_t open_descriptors() {
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return 16;
    }
    size_t n = 0;
    while (const dirent *ent = readdir(d)) {
        n += ent->d_name[0] != '.' ? 1 : 0;
    }
    (void)closedir(d);
    return n > 0 ? n - 1 : 0;  // less the listing's own
}

}  // namespace

Limits plan_descriptors(size_t jobs) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &files);
    }
    size_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        limit = files.rlim_cur == RLIM_INFINITY || files.rlim_cur > (1u << 20)
                    ? size_t{1} << 20
                    : static_cast<size_t>(files.rlim_cur);
    }
    // Those open now, the list, a folder's listing, a reopen and some slack.
    const size_t reserved = open_descriptors() + 5;
    const size_t spare = limit > reserved + 5 ? limit - reserved : 5;
    // Each worker holds the files it reads side by side, the watcher of
    // their writes and, while opening one, a look at it; about half of what
    // is spare, the folders the rest.
    const size_t workers = std::clamp<size_t>((spare - 3) / 3, 1, jobs);
    const size_t per_worker = std::clamp<size_t>(spare / 2 / workers, 3, engine::max_lanes + 2) - 2;
    const size_t folders = std::clamp<size_t>(spare - workers * (per_worker + 2), 3, 4096);
    return {workers, per_worker, folders};
}

void take_found(Job &job, Found &found, const Filters &filters) {
    if (!found.error.empty()) {
        job.hash = false;
        job.outcomes.push_back(Outcome::failed(job.path, std::move(found.error)));
        return;
    }
    job.kind = kind_of(found.name, filters);
    if (job.kind != ArchiveKind::none && (!filters.include.empty() || !filters.exclude.empty())) {
        job.want = [&filters, below = found.below](std::string_view member) {
            return filters.select_member(member_base_name(member),
                                         below + "/" + std::string(member));
        };
    }
    job.folder = std::move(found.folder);
    job.name = std::move(found.name);
    job.skip_output = true;
}

ArchiveKind kind_of(const std::string &name, const Filters &filters) {
    return filters.archives ? archive_kind(name) : ArchiveKind::none;
}

// A zip whose directory is whole and sound, its members spread over the
// workers, each read by a feed of its own over the one descriptor. The
// outcomes are laid out in the zip's order when it is opened; each member's
// worker fills its own.
struct Pool::Spread {
    Spread(Job &j, engine::FileVersion v, archive::ZipDirectory d)
        : job(j), version(std::move(v)), directory(std::move(d)) {}

    Job &job;
    // Read by every piece's feed, each of which holds the spread; watched
    // in the pool's watcher of archives.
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

// An image in the lanes, and the outcome of its job that its lines go to.
struct Pool::Pending {
    Pending(Job &j, size_t at, std::string_view name, uint64_t w, bool with_crc32)
        : job(j), outcome(at), image(name), work(w) {
        if (with_crc32) {
            image.observe(&crc32);
        }
    }
    Job &job;
    size_t outcome;
    engine::Image image;
    uint64_t work;
    Crc32 crc32;
    std::shared_ptr<Spread> spread;  // the zip it is a member of, when spread
};

// An archive a worker reads: its members one after another, each into an
// image of its own whose chunks join the worker's lanes beside its files'
// and its other archives' members.
struct Pool::Archive {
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

// A worker's lanes and reads, and the images in them.
struct Pool::Worker {
    Worker(const engine::Kernel &kernel, bool forced, size_t files)
        : tails(kernel, forced), reads(kernel, forced, files, buffer_size) {}
    engine::Tails tails;
    engine::Reads reads;
    std::vector<std::unique_ptr<Pending>> reading;  // files in `reads`
    std::vector<std::unique_ptr<Pending>> pending;  // images whose tails run
    std::vector<engine::Reads::Ended> ended;
    // Held while archives are read, which outlive none of it.
    std::optional<Utf8Locale> utf8;
    std::vector<std::unique_ptr<Archive>> archives;
    std::vector<engine::Segment> members;  // the chunks of their members in a step
    size_t sources() const { return reads.size() + archives.size(); }
    // Pieces of spread zips whose members this worker decompresses.
    size_t inflating() const {
        return static_cast<size_t>(
            std::count_if(archives.begin(), archives.end(),
                          [](const auto &a) { return a->spread && !a->spread->stored(a->piece); }));
    }
    bool reads_ahead() const {
        return std::any_of(archives.begin(), archives.end(),
                           [](const auto &a) { return a->feed.reads_ahead(); });
    }
    std::vector<Job *> taken;  // from the window, to open
    bool small_run = false;    // the file opened last was read in one chunk
    bool holds_large() const {
        return std::any_of(archives.begin(), archives.end(),
                           [](const auto &a) { return a->large; });
    }
    // What it holds, as the pool's rules see it.
    policy::Held held(size_t files) const {
        return {sources(),          files,        holds_large(), inflating(), !archives.empty(),
                reads.holds_long(), reads_ahead()};
    }
};

bool Pool::next_member(Archive &a) {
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
            report_.finished(0);
            return false;
        }
        a.sized = true;
        const uint64_t size = a.spread->directory.members[a.piece.member].size;
        const std::string_view base = member_base_name(o.member);
        a.current = std::make_unique<Pending>(
            job, a.piece.outcome, base, engine::planned_work(base, size), crc32_ && crc32_(size));
        a.current->spread = a.spread;
        return true;
    }
    while (a.feed.next(member)) {
        if (member.name.empty()) {
            job.outcomes.push_back(Outcome::failed(job.path, feed::nameless));
            report_.finished(0);
            continue;
        }
        const std::string_view base = member_base_name(member.name);
        a.sized = member.size.has_value();
        const uint64_t work = member.size ? engine::planned_work(base, *member.size) : 0;
        report_.found(1, work);
        job.outcomes.push_back(Outcome::of_member(job.path, std::move(member.name)));
        a.current = std::make_unique<Pending>(job, job.outcomes.size() - 1,
                                              member_base_name(job.outcomes.back().member), work,
                                              crc32_ && crc32_(member.size));
        return true;
    }
    return false;
}

bool Pool::member_ended(Archive &a, Worker &w) {
    Job &job = a.job;
    if (a.feed.state() == feed::MemberFeed::State::whole) {
        Pending &p = *a.current;
        if (!a.sized) {
            p.work = engine::planned_work(member_base_name(job.outcomes[p.outcome].member),
                                          p.image.size());
            report_.found(0, p.work);
        }
        p.image.end(w.tails);
        if (!a.spread) {
            job.images_out++;
        }
        w.pending.push_back(std::move(a.current));
    } else {
        job.outcomes[a.current->outcome].error = a.feed.damage();
        a.current.reset();  // no tails out yet: nothing writes into it
        a.failed = true;
        report_.finished(0);
    }
    return next_member(a);
}

bool Pool::spread_zip(Job &job, engine::FileVersion &version, const Worker &w) {
    archive::ZipDirectory directory = archive::read_zip_directory(version.fd());
    if (!directory.whole || !directory.failure.empty()) {
        return false;  // read as a stream, which says what is wrong
    }
    version.watch(archive_watches_);
    auto s = std::make_shared<Spread>(job, std::move(version), std::move(directory));
    const std::vector<archive::ZipMember> &members = s->directory.members;
    const feed::SpreadPlan plan = feed::plan_spread(s->directory, job.want);
    const size_t first = job.outcomes.size();
    for (const feed::Planned &p : plan.members) {
        const archive::ZipMember &m = members[p.member];
        job.outcomes.push_back(m.name.empty() ? Outcome::failed(job.path, p.why)
                                              : Outcome::member_failed(job.path, m.name, p.why));
        if (!p.why.empty()) {
            report_.found(1, 0);
            report_.finished(0);
        } else {
            report_.found(1, engine::planned_work(member_base_name(m.name), m.size));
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
    // This worker takes a member itself; sleepers are woken for the others
    // alone, so that a zip of one member wakes nobody.
    size_t wake = 0;
    {
        std::lock_guard lock(mutex_);
        wake = policy::wake_for_pieces(s->pieces.size(), w.sources() < files_, idle_);
        spreads_.push_back(std::move(s));
    }
    for (size_t i = 0; i < wake; i++) {
        work_cv_.notify_one();
    }
    return true;
}

bool Pool::take_piece(Worker &w, std::unique_lock<std::mutex> &lock) {
    if (spreads_.empty()) {
        return false;
    }
    std::shared_ptr<Spread> s = spreads_.front();
    const Spread::Piece piece = s->pieces[s->taken];
    switch (policy::piece_step(w.held(files_), idle_, s->rules_view(piece))) {
        case policy::PieceStep::leave:
            return false;
        case policy::PieceStep::pass:
            work_cv_.notify_one();
            return false;
        case policy::PieceStep::take:
            break;
    }
    if (++s->taken == s->pieces.size()) {
        spreads_.pop_front();
    }
    const bool ahead = policy::inflate_ahead(s->rules_view(piece), w.reads_ahead());
    lock.unlock();
    auto a = std::make_unique<Archive>(std::move(s), piece, ahead);
    if (next_member(*a)) {
        w.archives.push_back(std::move(a));
    } else {
        std::shared_ptr<Spread> zip = std::move(a->spread);
        a.reset();
        piece_done(*zip);
    }
    lock.lock();
    return true;
}

void Pool::piece_done(Spread &s) {
    if (s.left.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // Every member has its outcome, and no reader of the zip is left. A
    // sound directory leaves no damage outside the members.
    const bool whole_members =
        std::any_of(s.job.outcomes.begin(), s.job.outcomes.end(),
                    [](const Outcome &o) { return o.in_archive && o.error.empty(); });
    judge(s.job, archive_verdict(s.job.kind, {}, s.version.verdict(), whole_members, {}));
    settle(s.job);
}

void Pool::judge(Job &job, const archive::Verdict &verdict) {
    job.voids = verdict.voids;
    job.failure = verdict.failure;
}

void Pool::end_archive(Archive &a) {
    a.job.reading = false;
    judge(a.job, a.feed.verdict(a.own.verdict()));
}

void Pool::read_members(Job &job, engine::FileVersion version, Worker &w) {
    job.reading = true;
    if (!w.utf8) {
        w.utf8.emplace();
    }
    // Decoding is the slow part of a compressed stream: one on a thread of
    // its own overlaps it with the digest. One per worker keeps the threads
    // to twice the workers.
    auto a = std::make_unique<Archive>(job, std::move(version),
                                       archive::kind_row(job.kind).decoded && !w.reads_ahead());
    a->own.watch(archive_watches_);
    if (next_member(*a)) {
        w.archives.push_back(std::move(a));
        return;
    }
    end_archive(*a);
    a.reset();
    if (w.archives.empty()) {
        w.utf8.reset();
    }
    if (job.images_out == 0) {
        settle(job);
    }
}

void Pool::settle(Job &job) {
    if (job.voids != Voids::none) {
        std::erase_if(job.outcomes, [&](const Outcome &o) {
            return o.in_archive && (job.voids == Voids::all || o.error.empty());
        });
    }
    if (!job.failure.empty()) {
        job.outcomes.push_back(Outcome::failed(job.path, std::move(job.failure)));
    }
    publish(job);
}

Pool::Pool(const Limits &limits, const engine::Kernel &kernel, Report &report, Emit emit)
    : kernel_(kernel),
      forced_(kernel.forced),
      // As many files side by side as the kernel has lanes: more would only
      // hold buffers and descriptors.
      files_(std::min(limits.files, kernel.width)),
      report_(report),
      emit_(std::move(emit)),
      // One worker gains nothing from running far ahead of the walk.
      window_cap_(limits.workers == 1 ? 64 : window_results) {
    descriptors_.reset(zelvo_descriptors_open());
    struct stat out {};
    if (fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode)) {
        output_is_file_ = true;
        output_dev_ = out.st_dev;
        output_ino_ = out.st_ino;
    }
    // Threads are a resource like descriptors: a process or memory limit may
    // refuse some, and the scan then goes on with those it has.
    workers_.reserve(limits.workers);
    threads_.reserve(limits.workers);
    std::string refused;
    // Address space held back while they start, given back after: under a
    // memory limit the workers then leave room for the run itself.
    void *headroom =
        mmap(nullptr, headroom_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    for (size_t i = 0; i < limits.workers; i++) {
        try {
            workers_.push_back(std::make_unique<Worker>(kernel_, forced_, files_));
            Worker &w = *workers_.back();
            threads_.emplace_back([this, &w] { work(w); });
        } catch (const std::system_error &e) {
            refused = error_text(e.code().value());
            break;
        } catch (const std::bad_alloc &) {
            refused = error_text(ENOMEM);
            break;
        }
    }
    if (headroom != MAP_FAILED) {
        (void)munmap(headroom, headroom_size);
    }
    if (threads_.empty()) {
        throw std::runtime_error("cannot start a worker thread: " + refused);
    }
    if (threads_.size() < limits.workers && !report_.workers_told) {
        report_.workers_told = true;
        report_.note(std::to_string(threads_.size()) + " of " + std::to_string(limits.workers) +
                     " worker threads started (" + refused + "); going on with those");
    }
}

Pool::~Pool() { stop(); }

void Pool::stop() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    work_cv_.notify_all();
    for (std::thread &t : threads_) {
        t.join();
    }
    threads_.clear();
}

void Pool::emit_ready(std::unique_lock<std::mutex> &lock) {
    while (!window_.empty() && window_.front()->done) {
        std::vector<std::unique_ptr<Job>> ready;
        while (!window_.empty() && window_.front()->done) {
            ready.push_back(std::move(window_.front()));
            window_.pop_front();
            front_++;
        }
        lock.unlock();
        for (auto &job : ready) {
            if (!report_.broken()) {
                emit_(*job);
            }
        }
        ready.clear();
        report_.draw(false);
        lock.lock();
    }
}

void Pool::submit(std::unique_ptr<Job> job) {
    // The walk hands jobs over a lane's worth at a time, and wakes a worker
    // only when none is awake: the workers wake each other while jobs are
    // left. A lock and a wake-up per file cost the walk more than a worker
    // spends hashing a small file.
    if (report_.broken()) {
        return;
    }
    job->done = !job->hash;
    if (job->hash && job->outcomes.empty()) {
        // Memory the walk's thread frees after printing is best its own:
        // freeing a worker's blocks waits for that worker's allocator.
        job->outcomes.reserve(1);
    }
    staged_.push_back(std::move(job));
    if (staged_.size() < files_) {
        return;
    }
    std::unique_lock lock(mutex_);
    while (window_.size() >= window_cap_ && !report_.broken()) {
        throw_fatal();
        emit_ready(lock);
        if (window_.size() >= window_cap_) {
            main_cv_.wait_for(lock, redraw_every);
            lock.unlock();
            report_.draw(false);
            lock.lock();
        }
    }
    hand_over(lock, false);
    // What is ready goes out as the walk goes on, not all at its end.
    emit_ready(lock);
}

void Pool::hand_over(std::unique_lock<std::mutex> &lock, bool all) {
    if (!report_.broken()) {
        for (auto &job : staged_) {
            window_.push_back(std::move(job));
        }
    }
    staged_.clear();
    const bool wake = idle_ == threads_.size();
    lock.unlock();
    if (all) {
        work_cv_.notify_all();
    } else if (wake) {
        work_cv_.notify_one();
    }
    lock.lock();
}

void Pool::wait() {
    std::unique_lock lock(mutex_);
    hand_over(lock, true);
    throw_fatal();
    emit_ready(lock);
    main_cv_.wait_for(lock, redraw_every);
    throw_fatal();
    emit_ready(lock);
    lock.unlock();
    report_.draw(false);
}

void Pool::drain() {
    std::unique_lock lock(mutex_);
    hand_over(lock, true);
    while (!window_.empty() && !report_.broken()) {
        throw_fatal();
        emit_ready(lock);
        if (!window_.empty()) {
            main_cv_.wait_for(lock, redraw_every);
            lock.unlock();
            report_.draw(false);
            lock.lock();
        }
    }
}

void Pool::finish() {
    drain();
    stop();
}

void Pool::publish(Job &job) {
    bool front = false;
    {
        std::lock_guard lock(mutex_);
        job.done = true;
        // The main thread waits only for the front of the window.
        front = !window_.empty() && window_.front().get() == &job;
    }
    if (front) {
        main_cv_.notify_one();
    }
}

void Pool::hash(Job &job, Worker &w) {
    // The time is taken before the look: a file whose times lie before this
    // tick needs no watch.
    engine::FileVersion version = engine::FileVersion::open([&](struct stat *st) {
        return open_retrying(
            [&] {
                return zelvo_open_regular_in(descriptors_.get(),
                                             job.folder ? job.folder->fd() : AT_FDCWD,
                                             job.name.c_str(), true, st);
            },
            [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    });
    if (job.folder) {
        // The walk may wait for a folder to be given back: this one closes
        // it if no other holds it.
        const bool last = job.folder.use_count() == 1;
        job.folder.reset();
        if (last) {
            { std::lock_guard lock(mutex_); }
            main_cv_.notify_one();
        }
    }
    Outcome o = Outcome::of_file(job.path);
    const uint64_t size = static_cast<uint64_t>(version.opened().st_size);
    if (!version.regular()) {
        o.error = "no longer a regular file";
    } else if (!version) {
        o = Outcome::unopened(job.path, version.failure());
    } else if (job.skip_output && output_is_file_ && version.opened().st_dev == output_dev_ &&
               version.opened().st_ino == output_ino_) {
        // Its lines would describe a file still being written: it gives none.
        version.close();
        report_.finished(0);
        publish(job);
        return;
    } else if (archive::kind_row(job.kind).directory && spread_zip(job, version, w)) {
        return;
    } else if (job.kind != ArchiveKind::none) {
        (void)posix_fadvise(version.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
        read_members(job, std::move(version), w);
        return;
    } else {
        w.small_run = size <= buffer_size;
        if (!w.small_run) {  // more than one read
            (void)posix_fadvise(version.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        job.outcomes.push_back(std::move(o));
        auto p = std::make_unique<Pending>(job, 0, job.path, engine::planned_work(job.path, size),
                                           crc32_ && crc32_(size));
        w.reads.add(std::move(version), p->image, p.get());
        w.reading.push_back(std::move(p));
        return;
    }
    job.outcomes.push_back(std::move(o));
    report_.finished(0);
    publish(job);
}

void Pool::take(Worker &w) {
    w.taken.push_back(window_[next_ - front_].get());
    next_++;
    // After a small file, the files that follow are taken a lane's worth at
    // once: a lock per file cost more than reading it. A big one among them
    // is shared out as its first chunk shows it.
    while (w.small_run && w.sources() + w.taken.size() < files_ &&
           next_ < front_ + window_.size()) {
        Job &job = *window_[next_ - front_];
        if (job.hash && job.kind != ArchiveKind::none) {
            break;
        }
        if (job.hash) {
            w.taken.push_back(&job);
        }
        next_++;
    }
}

void Pool::collect(std::vector<std::unique_ptr<Pending>> &pending) {
    std::erase_if(pending, [&](const std::unique_ptr<Pending> &p) {
        if (!p->image.done()) {
            return false;
        }
        Job &job = p->job;
        Outcome &o = job.outcomes[p->outcome];
        o.digests = digests_of(p->image.lines());
        o.size = p->image.size();
        o.crc32 = p->crc32.value();
        report_.finished(p->work);
        if (p->spread) {
            piece_done(*p->spread);
        } else if (--job.images_out == 0 && !job.reading) {
            settle(job);
        }
        return true;
    });
}

void Pool::step_reads(Worker &w) {
    w.members.clear();
    for (const std::unique_ptr<Archive> &a : w.archives) {
        a->chunk = a->feed.pull();
        if (!a->chunk.empty()) {
            engine::Segment runs[engine::Image::max_segments];
            const size_t n = a->current->image.segments(a->chunk, runs);
            w.members.insert(w.members.end(), runs, runs + n);
        }
    }
    w.reads.step(w.ended, w.members);
    for (const engine::Reads::Ended &e : w.ended) {
        const auto at = std::find_if(w.reading.begin(), w.reading.end(),
                                     [&](const auto &p) { return p.get() == e.owner; });
        std::unique_ptr<Pending> p = std::move(*at);
        w.reading.erase(at);
        Job &job = p->job;
        if (e.error) {
            job.outcomes[p->outcome].error = e.error.text;
            job.outcomes[p->outcome].unreadable = e.error.kind == engine::Failure::Kind::io;
            report_.finished(0);
            publish(job);
            continue;
        }
        p->image.end(w.tails);
        job.images_out++;
        w.pending.push_back(std::move(p));
    }
    w.ended.clear();
    std::vector<Job *> read;                      // archives read to their end
    std::vector<std::shared_ptr<Spread>> failed;  // spread zips with a member damaged
    std::erase_if(w.archives, [&](std::unique_ptr<Archive> &a) {
        if (a->feed.state() == feed::MemberFeed::State::reading || member_ended(*a, w)) {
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
    if (w.archives.empty()) {
        w.utf8.reset();
    }
    for (Job *job : read) {
        if (job->images_out == 0) {
            settle(*job);
        }
    }
    for (const std::shared_ptr<Spread> &s : failed) {
        piece_done(*s);
    }
    w.tails.pump();
    collect(w.pending);
}

void Pool::work(Worker &w) {
    // Memory may run out in a worker too: the run then ends with that cause,
    // printing nothing more, rather than aborting.
    std::string fatal;
    try {
        serve(w);
        w.reads.stop_watching();
        return;
    } catch (const std::bad_alloc &) {
        fatal = "out of memory";
    } catch (const std::exception &e) {
        fatal = e.what();
    }
    // On this thread: the locale they held is this thread's.
    w.archives.clear();
    w.utf8.reset();
    {
        std::lock_guard lock(mutex_);
        if (fatal_.empty()) {
            fatal_ = std::move(fatal);
        }
    }
    main_cv_.notify_one();
}

void Pool::throw_fatal() const {
    if (!fatal_.empty()) {
        throw std::runtime_error(fatal_);
    }
}

void Pool::serve(Worker &w) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Jobs known at once (a failure of the walk) are done when queued and
        // may be printed and gone before any worker reaches them.
        next_ = std::max(next_, front_);
        while (next_ < front_ + window_.size() && !window_[next_ - front_]->hash) {
            next_++;
        }
        // The members of a zip opened already come before any new job, and
        // while some wait for a worker none is opened: each zip opened holds
        // its descriptor and directory until its members are read.
        if (!ending_ && take_piece(w, lock)) {
            continue;
        }
        const bool at_hand = next_ < front_ + window_.size() && !ending_ && spreads_.empty();
        const bool large_job =
            at_hand && archive::kind_row(window_[next_ - front_]->kind).large_decoder;
        const policy::JobStep step = policy::job_step(w.held(files_), idle_, at_hand, large_job,
                                                      !w.pending.empty(), ending_);
        if (step == policy::JobStep::read || step == policy::JobStep::read_pass) {
            lock.unlock();
            if (step == policy::JobStep::read_pass) {
                work_cv_.notify_one();  // a sleeping worker takes what is left
            }
            step_reads(w);
            lock.lock();
            continue;
        }
        if (step == policy::JobStep::drain) {
            // Nothing at hand: finish what waits in the lanes before sleeping.
            lock.unlock();
            w.tails.drain();
            collect(w.pending);
            lock.lock();
            continue;
        }
        if (step == policy::JobStep::end) {
            return;
        }
        if (step == policy::JobStep::sleep) {
            idle_++;
            work_cv_.wait(lock);
            idle_--;
            continue;
        }
        // A job to hash stays in the window until this worker publishes it.
        take(w);
        lock.unlock();
        for (Job *job : w.taken) {
            hash(*job, w);
        }
        w.taken.clear();
        w.tails.pump();
        collect(w.pending);
        lock.lock();
    }
}

std::pair<uint64_t, uint64_t> count_work(const std::vector<std::string> &paths,
                                         const Filters &filters, size_t folders) {
    FolderBudget budget(folders);
    Walker walker(paths, filters, budget, [] {});
    uint64_t files = 0;
    uint64_t work = 0;
    for (Found f; walker.next(f);) {
        struct stat st {};
        if (f.error.empty() && kind_of(f.name, filters) == ArchiveKind::none &&
            fstatat(f.folder ? f.folder->fd() : AT_FDCWD, f.name.c_str(), &st, 0) == 0) {
            files++;
            work += engine::planned_work(f.path, static_cast<uint64_t>(st.st_size));
        }
    }
    return {files, work};
}

}  // namespace zelvo::scan
