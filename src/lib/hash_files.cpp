// Many files through the C interface: threads that each read several files
// side by side, so that their chains share the thread's lanes, and the
// results handed to the caller in the order of the paths, on its own thread.
// The calling thread is one of the readers: one job starts no thread.
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/cpu.hpp"
#include "engine/file.hpp"
#include "engine/image.hpp"
#include "engine/kernels.hpp"
#include "engine/reads.hpp"
#include "engine/tails.hpp"
#include "lib/result.hpp"
#include "zelvohash.h"

namespace {

using namespace zelvo::engine;
using namespace zelvo::lib;

// A file is read this much at a time, in turn with the others of its
// thread: as zelvohash-scan reads them.
constexpr size_t chunk_size = size_t{64} << 10;
// Results wait in the window in about 600 bytes each: enough to keep every
// thread busy while a big file near the front is still being read.
constexpr size_t window_floor = 256;

// Files each thread reads at once: a lane's worth, or fewer where the
// descriptors allowed would not hold them for every thread (half of them
// are left to the program). One more each watches their writes.
size_t files_per_thread(size_t threads, size_t lanes) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return lanes;
    }
    const size_t ours = static_cast<size_t>(limit.rlim_cur) / 2 / threads;
    return std::clamp<size_t>(ours, 2, lanes + 1) - 1;
}

// What the threads share: the paths, the window of results, what comes next.
struct Batch {
    Batch(const char *const *p, size_t n, size_t window) : paths(p), count(n), slots(window) {}

    struct Slot {
        zelvohash_file file{};
        bool done = false;  // under `mutex`; the file is its taker's until then
    };
    Slot &slot(size_t index) { return slots[index % slots.size()]; }
    // The next path may be taken; `mutex` held.
    bool at_hand() const { return next < count && next < front + slots.size(); }

    const char *const *paths;
    size_t count;
    std::mutex mutex;
    std::condition_variable room;   // the window moved on, or the call stops
    std::condition_variable ready;  // the front's file is done, or the call stops
    std::vector<Slot> slots;
    size_t next = 0;   // the path to take next
    size_t front = 0;  // the file to hand over next
    bool stop = false;
    bool out_of_memory = false;
};

// One thread's files, read side by side into images whose tails share its lanes.
class Reader {
  public:
    Reader(Batch &batch, const Kernel &kernel, size_t files)
        : batch_(batch),
          files_(files),
          tails_(kernel, kernel.forced),
          reads_(kernel, kernel.forced, files, chunk_size) {}

    enum class Turn { worked, wait, end };
    // Takes paths while there is room, reads a chunk of each file held and
    // runs the tails due; `wait`: it holds nothing, and the window is full.
    Turn turn() {
        {
            std::lock_guard lock(batch_.mutex);
            if (batch_.stop) {
                return Turn::end;
            }
            // Images whose tails wait count as held: a small file's padding
            // is most of its work, and one more than the lanes hold would
            // run after all the others, alone.
            const size_t held = reads_.size() + pending_.size();
            if (batch_.at_hand() && held < files_) {
                // After a small file, those that follow are taken a lane's
                // worth at once: a lock per file costs more than reading it.
                do {
                    taken_.push_back(batch_.next++);
                } while (small_ && held + taken_.size() < files_ && batch_.at_hand());
            } else if (reads_.empty() && pending_.empty()) {
                return batch_.next < batch_.count ? Turn::wait : Turn::end;
            }
        }
        for (const size_t index : taken_) {
            open(index);
        }
        taken_.clear();
        if (!reads_.empty()) {
            step();
            tails_.pump();
        } else {
            tails_.drain();  // nothing more to read for now: none waits for lanes to fill
        }
        collect();
        return Turn::worked;
    }

    void stop_watching() { reads_.stop_watching(); }

  private:
    struct Pending {
        Pending(size_t i, const char *path) : index(i), image(path) {}
        size_t index;
        Image image;
    };

    zelvohash_file &file(size_t index) {
        zelvohash_file &f = batch_.slot(index).file;
        f.index = index;
        f.path = batch_.paths[index];
        f.error_number = 0;
        return f;
    }

    void failed(size_t index, const Failure &why) {
        zelvohash_file &f = file(index);
        f.status = fail(&f.result, code_of(why), why.text.c_str(), f.path);
        f.error_number = why.kind == Failure::Kind::io ? why.error : 0;
        done_.push_back(index);
    }

    // As zelvohash_hash_file opens it.
    void open(size_t index) {
        const char *path = batch_.paths[index];
        if (path == nullptr) {
            zelvohash_file &f = file(index);
            f.status = fail(&f.result, ZELVOHASH_EINVAL, "no path given (NULL)");
            done_.push_back(index);
            return;
        }
        FileVersion version = FileVersion::open(AT_FDCWD, path, true);
        if (!version.regular()) {
            zelvohash_file &f = file(index);
            f.result.count = 0;
            f.result.error[0] = '\0';
            f.status = ZELVOHASH_OK;
            done_.push_back(index);
            return;
        }
        if (!version) {
            failed(index, version.failure());
            return;
        }
        small_ = static_cast<uint64_t>(version.opened().st_size) <= chunk_size;
        if (!small_) {
            (void)posix_fadvise(version.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        auto p = std::make_unique<Pending>(index, path);
        reads_.add(std::move(version), p->image, p.get());
        reading_.push_back(std::move(p));
    }

    void step() {
        reads_.step(ended_);
        for (const Reads::Ended &e : ended_) {
            const auto at = std::find_if(reading_.begin(), reading_.end(),
                                         [&](const auto &p) { return p.get() == e.owner; });
            std::unique_ptr<Pending> p = std::move(*at);
            reading_.erase(at);
            if (e.error) {
                failed(p->index, e.error);
                continue;
            }
            p->image.end(tails_);
            pending_.push_back(std::move(p));
        }
        ended_.clear();
    }

    // Gives the lines of the images done, and publishes every file finished.
    void collect() {
        std::erase_if(pending_, [&](const std::unique_ptr<Pending> &p) {
            if (!p->image.done()) {
                return false;
            }
            zelvohash_file &f = file(p->index);
            f.status = give(p->image, &f.result);
            done_.push_back(p->index);
            return true;
        });
        if (done_.empty()) {
            return;
        }
        bool front = false;
        {
            std::lock_guard lock(batch_.mutex);
            for (const size_t index : done_) {
                batch_.slot(index).done = true;
                front = front || index == batch_.front;
            }
        }
        done_.clear();
        if (front) {
            batch_.ready.notify_one();
        }
    }

    Batch &batch_;
    size_t files_;
    Tails tails_;
    Reads reads_;
    std::vector<std::unique_ptr<Pending>> reading_;  // files in `reads_`
    std::vector<std::unique_ptr<Pending>> pending_;  // images whose tails run
    std::vector<Reads::Ended> ended_;
    std::vector<size_t> taken_;
    std::vector<size_t> done_;  // slots filled, not yet published
    bool small_ = false;        // the file opened last is read in one chunk
};

// A thread of the call's own: reads until nothing is left, or the call stops.
void serve(Batch &batch, const Kernel &kernel, size_t files) {
    try {
        Reader reader(batch, kernel, files);
        for (;;) {
            const Reader::Turn turn = reader.turn();
            if (turn == Reader::Turn::end) {
                break;
            }
            if (turn == Reader::Turn::wait) {
                std::unique_lock lock(batch.mutex);
                batch.room.wait(lock, [&] { return batch.stop || batch.at_hand(); });
            }
        }
        reader.stop_watching();
        return;
    } catch (...) {  // all that can throw here allocates
        std::lock_guard lock(batch.mutex);
        batch.stop = true;
        batch.out_of_memory = true;
    }
    batch.ready.notify_one();
    batch.room.notify_all();
}

// Hands over the files done at the front of the window, in order: false
// when fn asked to stop.
bool hand_over(Batch &batch, zelvohash_file_fn fn, void *user) {
    std::unique_lock lock(batch.mutex);
    size_t ready = 0;
    // Past the window the slots are the front's again.
    while (ready < batch.slots.size() && batch.front + ready < batch.count &&
           batch.slot(batch.front + ready).done) {
        ready++;
    }
    if (ready == 0) {
        return true;
    }
    // The slots stay theirs until the front moves past them.
    const size_t first = batch.front;
    lock.unlock();
    bool go_on = true;
    size_t given = 0;
    while (given < ready && go_on) {
        go_on = fn(&batch.slot(first + given).file, user) == 0;
        given++;
    }
    lock.lock();
    for (size_t i = first; i < first + given; i++) {
        batch.slot(i).done = false;
    }
    batch.front += given;
    batch.stop = batch.stop || !go_on;
    lock.unlock();
    batch.room.notify_all();
    return go_on;
}

int hash_files(const char *const *paths, size_t count, unsigned jobs, zelvohash_file_fn fn,
               void *user, zelvohash_result *out) {
    std::string error;
    const std::optional<Kernel> kernel = choose_kernel(error);
    if (!kernel) {
        return fail(out, ZELVOHASH_EKERNEL, error.c_str());
    }
    const size_t threads = std::min(jobs == 0 ? zelvo::engine::processors() : size_t{jobs},
                                    std::max(count, size_t{1}));
    const size_t files = files_per_thread(threads, kernel->width);
    Batch batch(paths, count, window_floor + threads * files * 2);
    // Threads are a resource like memory: a limit may refuse some, and the
    // call goes on with those it has, the calling one at least.
    std::vector<std::thread> others;
    others.reserve(threads - 1);
    for (size_t i = 1; i < threads; i++) {
        try {
            others.emplace_back(serve, std::ref(batch), std::cref(*kernel), files);
        } catch (...) {  // refused (std::system_error), or no memory for its start
            break;
        }
    }
    bool stopped = false;
    try {
        Reader reader(batch, *kernel, files);
        for (;;) {
            if (!hand_over(batch, fn, user)) {
                stopped = true;
                break;
            }
            std::unique_lock lock(batch.mutex);
            if (batch.front == batch.count || batch.stop) {
                break;
            }
            lock.unlock();
            if (reader.turn() != Reader::Turn::worked) {
                lock.lock();
                batch.ready.wait(lock, [&] {
                    return batch.stop ||
                           (batch.front < batch.count && batch.slot(batch.front).done);
                });
            }
        }
        reader.stop_watching();
    } catch (...) {
        std::lock_guard lock(batch.mutex);
        batch.out_of_memory = true;
    }
    {
        std::lock_guard lock(batch.mutex);
        batch.stop = true;
    }
    batch.room.notify_all();
    for (std::thread &t : others) {
        t.join();
    }
    if (stopped) {
        return fail(out, ZELVOHASH_ESTOPPED, "the callback asked to stop");
    }
    if (batch.out_of_memory) {
        return fail(out, ZELVOHASH_ENOMEM, out_of_memory);
    }
    out->count = 0;
    out->error[0] = '\0';
    return ZELVOHASH_OK;
}

}  // namespace

extern "C" int zelvohash_hash_files(const char *const *paths, size_t count, unsigned jobs,
                                    zelvohash_file_fn fn, void *user, zelvohash_result *out) {
    if (out == nullptr) {
        return ZELVOHASH_EINVAL;
    }
    if (fn == nullptr || (paths == nullptr && count > 0)) {
        return fail(out, ZELVOHASH_EINVAL,
                    fn == nullptr ? "no callback given (NULL)" : "no paths given (NULL)");
    }
    try {
        return hash_files(paths, count, jobs, fn, user, out);
    } catch (...) {  // all that can throw here allocates
        return fail(out, ZELVOHASH_ENOMEM, out_of_memory);
    }
}
