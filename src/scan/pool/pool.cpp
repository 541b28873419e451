#include "scan/pool/pool.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <stdexcept>
#include <system_error>

#include "archive/kinds.hpp"
#include "core/regular_file.hpp"
#include "engine/cpu.hpp"

namespace zelvo::scan {

using engine::error_text;

namespace {

// A result waits in memory in about a hundred bytes; this many keep every
// worker busy while a big file early in the walk is still being read.
constexpr size_t window_results = 1 << 16;
constexpr auto redraw_every = std::chrono::milliseconds(100);
// Jobs handed over at once, in lanes' worth: waking a worker costs the walk
// more than walking a few hundred names, and the woken worker wakes the next.
constexpr size_t stage_lanes = 16;
// Room kept for the run's own allocations (lists, archives' buffers) when
// memory is too short for every worker planned.
constexpr size_t headroom_size = size_t{32} << 20;
// Printed jobs kept for fresh_job: a few stages' worth, more than the walk
// takes between two printings.
constexpr size_t spare_jobs = 1024;

}  // namespace

Pool::Pool(const Limits &limits, const engine::Kernel &kernel, Report &report, Emit emit,
           size_t later)
    : kernel_(kernel),
      forced_(kernel.forced),
      // As many files side by side as the kernel has lanes: more would only
      // hold buffers and descriptors.
      files_(std::min(limits.files, kernel.width)),
      report_(report),
      emit_(std::move(emit)),
      // One worker gains nothing from running far ahead of the walk.
      window_cap_(limits.workers == 1 ? 64 : window_results),
      stage_(std::max(files_, std::min(files_ * stage_lanes, window_cap_ / 4))),
      descriptors_(zelvo_descriptors_open()),
      board_(report) {
    board_.descriptors = descriptors_.get();
    board_.ahead = &ahead_;
    inflating_cap_ = policy::inflating_in_pool(engine::processors(), files_);
    struct stat out {};
    if (fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode)) {
        board_.output_is_file = true;
        board_.output_dev = out.st_dev;
        board_.output_ino = out.st_ino;
    }
    board_.publish = [this](Job &job) { publish(job); };
    board_.folder_released = [this] {
        { std::lock_guard lock(mutex_); }
        main_cv_.notify_one();
    };
    board_.spread = [this](std::shared_ptr<Spread> s, bool room) { spread(std::move(s), room); };
    board_.inflated = [this] {
        bool waiting = false;
        {
            std::lock_guard lock(mutex_);
            inflating_--;
            waiting = !spreads_.empty() && idle_ > 0;
        }
        if (waiting) {
            work_cv_.notify_one();  // a sleeper takes the member its room frees
        }
    };
    const size_t now = limits.workers > later ? limits.workers - later : 1;
    later_ = limits.workers - now;
    if (const std::string refused = start_workers(now, limits.workers); threads_.empty()) {
        throw std::runtime_error("cannot start a worker thread: " + refused);
    }
}

std::string Pool::start_workers(size_t count, size_t planned) {
    std::string refused;
    const size_t had = threads_.size();
    // Threads are a resource like descriptors: a process or memory limit may
    // refuse some, and the scan then goes on with those it has.
    workers_.reserve(workers_.size() + count);
    threads_.reserve(threads_.size() + count);
    // Address space held back while they start, given back after: under a
    // memory limit the workers then leave room for the run itself.
    void *headroom =
        mmap(nullptr, headroom_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    for (size_t i = 0; i < count; i++) {
        try {
            workers_.push_back(std::make_unique<Worker>(kernel_, forced_, files_, board_));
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
    if (!threads_.empty() && threads_.size() < had + count && !report_.workers_told) {
        report_.workers_told = true;
        report_.note(std::to_string(threads_.size()) + " of " + std::to_string(planned) +
                     " worker threads started (" + refused + "); going on with those");
    }
    return refused;
}

void Pool::start_later() {
    if (later_ == 0) {
        return;
    }
    {
        // The workers read the count of those asleep against it.
        std::lock_guard lock(mutex_);
        (void)start_workers(later_, threads_.size() + later_);
    }
    later_ = 0;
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

bool Pool::unsettled(const Job &job) const {
    return again_ && !job.settled &&
           std::any_of(job.outcomes.begin(), job.outcomes.end(),
                       [](const Outcome &o) { return o.sums && o.sums->provisional; });
}

bool Pool::settle_front(std::unique_lock<std::mutex> &lock) {
    Job &front = *window_.front();  // the front leaves the window on this thread alone
    lock.unlock();
    const bool enough = !again_(front);  // may wait for the catalogues
    lock.lock();
    settle(front, enough);
    // The others hashed before the catalogues were known, and done, are
    // settled at once, so that those to hash anew go to the workers side by
    // side, not one after another as each reaches the front. Those not yet
    // taken were never hashed.
    for (size_t i = 1; i < window_.size() && front_ + i < next_; i++) {
        Job &job = *window_[i];
        if (job.done && unsettled(job)) {
            settle(job, !again_(job));
        }
    }
    return enough;
}

void Pool::settle(Job &job, bool enough) {
    job.settled = true;
    if (enough) {
        job.folder.reset();
        return;
    }
    job.outcomes.clear();
    job.scratch = {};
    job.done = false;
    redo_.push_back(&job);
    work_cv_.notify_one();
}

void Pool::emit_ready(std::unique_lock<std::mutex> &lock) {
    while (!window_.empty() && window_.front()->done) {
        if (unsettled(*window_.front()) && !settle_front(lock)) {
            return;
        }
        std::vector<std::unique_ptr<Job>> ready;
        while (!window_.empty() && window_.front()->done && !unsettled(*window_.front())) {
            ready.push_back(std::move(window_.front()));
            window_.pop_front();
            front_++;
        }
        lock.unlock();
        for (auto &job : ready) {
            if (!report_.broken()) {
                emit_(*job);
            }
            if (spare_.size() < spare_jobs) {
                spare_.push_back(std::move(job));
            }
        }
        ready.clear();
        report_.draw(false);
        lock.lock();
    }
}

std::unique_ptr<Job> Pool::fresh_job() {
    if (spare_.empty()) {
        return std::make_unique<Job>();
    }
    std::unique_ptr<Job> job = std::move(spare_.back());
    spare_.pop_back();
    // Everything as new but the room of its path and its outcomes.
    std::string path = std::move(job->path);
    std::vector<Outcome> outcomes = std::move(job->outcomes);
    path.clear();
    outcomes.clear();
    *job = Job{};
    job->path = std::move(path);
    job->outcomes = std::move(outcomes);
    return job;
}

void Pool::submit(std::unique_ptr<Job> job) {
    // The walk hands jobs over several lanes' worth at a time, and wakes a
    // worker only when none is awake: the workers wake each other while jobs
    // are left. A lock and a wake-up per file cost the walk more than a
    // worker spends hashing a small file.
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
    if (staged_.size() < stage_) {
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

void Pool::take(const Worker &w, std::vector<Job *> &taken) {
    if (!redo_.empty()) {
        taken.push_back(redo_.front());
        redo_.pop_front();
        return;
    }
    taken.push_back(window_[next_ - front_].get());
    next_++;
    // After a small file, the files that follow are taken a lane's worth at
    // once, or the loader's batch: a lock per file cost more than reading
    // it. A big one among them is shared out as its first chunk shows it.
    while (w.small_run() && w.sources() + taken.size() < w.batch() &&
           next_ < front_ + window_.size()) {
        Job &job = *window_[next_ - front_];
        if (job.hash && job.kind != ArchiveKind::none) {
            break;
        }
        if (job.hash) {
            taken.push_back(&job);
        }
        next_++;
    }
}

void Pool::work(Worker &w) {
    // Memory may run out in a worker too: the run then ends with that cause,
    // printing nothing more, rather than aborting.
    std::string fatal;
    try {
        serve(w);
        w.stop_watching();
        return;
    } catch (const std::bad_alloc &) {
        fatal = "out of memory";
    } catch (const std::exception &e) {
        fatal = e.what();
    }
    // On this thread: the locale they held is this thread's.
    w.abandon();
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
    std::vector<Job *> taken;  // from the window, to open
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
        const bool at_hand =
            (!redo_.empty() || next_ < front_ + window_.size()) && !ending_ && spreads_.empty();
        const Job *next = !redo_.empty() ? redo_.front()
                          : at_hand      ? window_[next_ - front_].get()
                                         : nullptr;
        const bool large_job = at_hand && archive::kind_row(next->kind).large_decoder;
        const policy::JobStep step =
            policy::job_step(w.held(), idle_, at_hand, large_job, w.pending(), ending_);
        if (step == policy::JobStep::read || step == policy::JobStep::read_pass) {
            lock.unlock();
            if (step == policy::JobStep::read_pass) {
                work_cv_.notify_one();  // a sleeping worker takes what is left
            }
            w.step();
            lock.lock();
            continue;
        }
        if (step == policy::JobStep::drain) {
            // Nothing at hand: finish what waits in the lanes before sleeping.
            lock.unlock();
            w.drain();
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
        take(w, taken);
        // Files read whole at their open leave nothing to read: while jobs
        // are left, a sleeper takes the next ones meanwhile.
        const bool left = idle_ > 0 && next_ < front_ + window_.size();
        lock.unlock();
        if (left) {
            work_cv_.notify_one();
        }
        w.open_all(taken);
        taken.clear();
        w.pump();
        lock.lock();
    }
}

bool Pool::take_piece(Worker &w, std::unique_lock<std::mutex> &lock) {
    if (spreads_.empty()) {
        return false;
    }
    std::shared_ptr<Spread> s = spreads_.front();
    const Spread::Piece piece = s->pieces[s->taken];
    const bool stored = s->stored(piece);
    switch (
        policy::piece_step(w.held(), idle_, s->rules_view(piece), inflating_ < inflating_cap_)) {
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
    inflating_ += stored ? 0 : 1;
    const bool ahead = policy::inflate_ahead(s->rules_view(piece), w.reads_ahead());
    lock.unlock();
    w.open_piece(std::move(s), piece, ahead);
    lock.lock();
    return true;
}

void Pool::spread(std::shared_ptr<Spread> s, bool room) {
    // Its opener takes a member itself; sleepers are woken for the others
    // alone, so that a zip of one member wakes nobody.
    size_t wake = 0;
    {
        std::lock_guard lock(mutex_);
        wake = policy::wake_for_pieces(s->pieces.size(), room, idle_);
        spreads_.push_back(std::move(s));
    }
    for (size_t i = 0; i < wake; i++) {
        work_cv_.notify_one();
    }
}

}  // namespace zelvo::scan
