// Small files read whole on a thread with a descriptor table of its own.
// All the threads of a process share one table, and each open and close
// takes its lock: many small files read side by side wait on it more than
// they read. The loader's thread opens, reads and closes them in a table of
// its own, holding copies of the folders' descriptors taken from the shared
// one; no descriptor of its table ever leaves it, nor is one of the shared
// table's used or closed there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "engine/file.hpp"
#include "scan/walk/walk.hpp"

namespace zelvo::scan {

class Loader {
  public:
    // The largest file read whole; a larger one is declined.
    static constexpr size_t most = size_t{64} << 10;
    // What one load reads at most, all files together.
    static constexpr size_t room = size_t{256} << 10;
    // Files asked at once, while each is read: a wake-up of its thread and
    // the worker's costs more than reading several small files.
    static constexpr size_t batch = 64;

    struct Request {
        // Held by the caller until the load returns; never null.
        const std::shared_ptr<Folder> *folder;
        const char *name;  // listed in the folder as a regular file
        // The file open on standard output (skip) is declined.
        bool skip = false;
        dev_t skip_dev = 0;
        ino_t skip_ino = 0;
    };
    struct Loaded {
        // declined: nothing is known, and the careful open decides as ever.
        enum class State { declined, read, failed };
        State state = State::declined;
        struct stat opened {};
        engine::Failure why;             // failed: changed, or a read failed
        std::span<const uint8_t> bytes;  // read: the file's, until the next load
    };

    Loader() = default;
    ~Loader();
    Loader(const Loader &) = delete;
    Loader &operator=(const Loader &) = delete;

    // Reads the files that fit (the first load starts the thread), each
    // from one open, checked to be a regular file before it is read and the
    // same version after, as read_file does; those whose times lie within a
    // tenth of a second of the look, which need a watch, are declined.
    void load(std::span<const Request> requests, std::vector<Loaded> &loaded);
    // Whether the system refused the thread a table of its own, or a copy
    // of a folder's descriptor (seccomp, an old kernel): every request is
    // declined from then on.
    bool refused() const;

  private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable asked_cv_, done_cv_;
    std::span<const Request> requests_;
    std::vector<Loaded> *loaded_ = nullptr;
    bool asked_ = false;
    bool stop_ = false;
    bool refused_ = false;
    std::unique_ptr<uint8_t[]> arena_;
    std::thread thread_;  // last: started once the rest stands
};

}  // namespace zelvo::scan
