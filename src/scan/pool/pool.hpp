// Hashing a collection: worker threads take files in walk order, each read
// once into an Image whose padding runs in the worker's own lanes, and the
// results come out in the order the files were handed in, at any number of
// workers. The pool schedules: the window of jobs, the threads and whom to
// wake; the workers read (worker.hpp), the rules say who takes what
// (policy.hpp).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "engine/kernels.hpp"
#include "scan/pool/found.hpp"
#include "scan/pool/job.hpp"
#include "scan/pool/limits.hpp"
#include "scan/pool/worker.hpp"
#include "scan/report/report.hpp"

namespace zelvo::scan {

class Pool {
  public:
    using Emit = std::function<void(Job &)>;
    // Starts the workers the system allows, at most `limits.workers`, but
    // `later` of them, which start_later starts; none at all throws
    // std::runtime_error.
    Pool(const Limits &limits, const engine::Kernel &kernel, Report &report, Emit emit,
         size_t later = 0);
    ~Pool();
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;

    // A new job, made of one printed before where there is one: over many
    // small files, the walk's thread is the scan's bound, and making and
    // freeing a job's memory were a fifth of what it did.
    std::unique_ptr<Job> fresh_job();
    // Queues a job, waiting (and printing what is ready) while the window is full.
    void submit(std::unique_ptr<Job> job);
    // Prints what is ready, then waits a little for more.
    void wait();
    // Prints everything, and keeps the workers for more jobs.
    void drain();
    // Prints everything, then ends the workers.
    void finish();
    // Starts the workers held back, from the thread that hands jobs in.
    void start_later();
    using Again = std::function<bool(const Job &)>;
    // Takes the sums too that `wanted` asks of each image, by its name and
    // size (unknown for a member whose archive does not state it); before
    // the first job. Where the answers are not final from the start, `known`
    // turns true when they are; a job hashed before with provisional sums
    // is printed once `again`, asked on the printing thread, says it lacks
    // none, and is hashed anew otherwise.
    void want_sums(std::function<sums::Wanted(std::string_view, std::optional<uint64_t>)> wanted,
                   const std::atomic<bool> *known = nullptr, Again again = {}) {
        board_.sums = std::move(wanted);
        board_.sums_known = known;
        again_ = std::move(again);
    }

  private:
    // Starts `count` workers more, or those the system allows, saying once
    // when fewer than all of the `planned` run: why not all, or empty.
    std::string start_workers(size_t count, size_t planned);
    void work(Worker &w);
    void serve(Worker &w);
    // A worker's failure ends the run: thrown on the main thread, `mutex_` held.
    void throw_fatal() const;
    // Takes the next job into `taken`, and more after small files; `mutex_` held.
    void take(const Worker &w, std::vector<Job *> &taken);
    // Gives the worker the next member waiting in a spread zip, when its
    // lanes have room for it: `lock` held on entry and exit.
    bool take_piece(Worker &w, std::unique_lock<std::mutex> &lock);
    // Queues a zip's members for the workers, waking those they need.
    void spread(std::shared_ptr<Spread> s, bool room);
    void publish(Job &job);
    // Moves the jobs the walk staged into the window (`lock` held on entry
    // and exit); `all` wakes every worker, however few the jobs.
    void hand_over(std::unique_lock<std::mutex> &lock, bool all);
    // Prints the finished jobs at the front; `lock` is held on entry and exit.
    void emit_ready(std::unique_lock<std::mutex> &lock);
    // Whether the finished job at the front must wait for `again_`'s word.
    bool unsettled(const Job &job) const;
    // Asks `again_` of the job at the front, and of the others done: false
    // when the front must be hashed anew. `lock` is held on entry and exit.
    bool settle_front(std::unique_lock<std::mutex> &lock);
    // Prints the job as it is when `enough`, else queues it to be hashed anew.
    void settle(Job &job, bool enough);
    void stop();

    const engine::Kernel &kernel_;
    bool forced_;
    size_t files_;
    Report &report_;
    Emit emit_;
    size_t window_cap_;
    size_t stage_;          // jobs the walk stages before it hands them over
    core::Fd descriptors_;  // /proc/self/fd, through which files are reopened
    // The streams' read ahead, together: as one stream alone may hold.
    archive::AheadBudget ahead_{archive::stream_budget};
    Board board_;  // outlives the workers
    std::mutex mutex_;
    std::condition_variable work_cv_;  // a job is waiting, or the end
    std::condition_variable main_cv_;  // a job finished, or a folder was given back
    std::deque<std::unique_ptr<Job>> window_;
    std::deque<std::shared_ptr<Spread>> spreads_;  // zips with members no worker took yet
    std::vector<std::unique_ptr<Job>> staged_;     // the walk's, not yet in the window
    std::vector<std::unique_ptr<Job>> spare_;      // printed, for fresh_job
    Again again_;
    std::deque<Job *> redo_;    // in the window, to be hashed anew before any new job
    size_t front_ = 0;          // sequence number of window_.front()
    size_t next_ = 0;           // sequence number of the next job to take
    size_t idle_ = 0;           // workers waiting for a job
    size_t inflating_ = 0;      // compressed members of spread zips open
    size_t inflating_cap_ = 0;  // at most
    size_t later_ = 0;          // workers held back, not yet started
    bool ending_ = false;
    std::string fatal_;                             // why a worker stopped, if one did
    std::vector<std::unique_ptr<Worker>> workers_;  // outlive the threads
    std::vector<std::thread> threads_;
};

}  // namespace zelvo::scan
