#include "scan/pool/loader.hpp"

#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>
#include <system_error>

#include "core/fd.hpp"
#include "core/regular_file.hpp"

// ThreadSanitizer keeps one model of a process's descriptors, by number: in
// a table of a thread's own it would take two files of one number for one,
// and report races that are none. Under it the loader refuses, as on a
// system without the calls it needs.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELVO_LOADER_REFUSES 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ZELVO_LOADER_REFUSES 1
#endif

namespace zelvo::scan {

Loader::~Loader() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    asked_cv_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool Loader::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

void Loader::load(std::span<const Request> requests, std::vector<Loaded> &loaded) {
    loaded.assign(requests.size(), {});
    std::unique_lock lock(mutex_);
#ifdef ZELVO_LOADER_REFUSES
    refused_ = true;
#endif
    if (refused_) {
        return;
    }
    if (!thread_.joinable()) {
        try {
            arena_ = std::make_unique_for_overwrite<uint8_t[]>(room);
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            refused_ = true;  // threads are a resource too: the files are opened as ever
            return;
        }
    }
    requests_ = requests;
    loaded_ = &loaded;
    asked_ = true;
    asked_cv_.notify_one();
    done_cv_.wait(lock, [&] { return !asked_; });
}

void Loader::run() {
    // A table of its own, with copies of standard input, output and error
    // alone, so that a stray message still goes where it would: the shared
    // table's other descriptors are not copied, so none is closed here.
    const bool own = close_range(3, ~0U, CLOSE_RANGE_UNSHARE) == 0;
    // The process's descriptors, the folders' among them, are the shared
    // table's: the first thread's, unless it has a table of its own, which
    // the look at each folder's copy tells.
    core::Fd process(own ? static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)) : -1);
    core::Fd folder;
    std::weak_ptr<Folder> held;  // the folder `folder` is a copy of
    bool refused = !process;
    std::unique_lock lock(mutex_);
    for (;;) {
        refused_ = refused_ || refused;
        asked_cv_.wait(lock, [&] { return asked_ || stop_; });
        if (stop_) {
            break;
        }
        lock.unlock();
        size_t used = 0;
        for (size_t i = 0; i < requests_.size() && !refused; i++) {
            const Request &r = requests_[i];
            const std::shared_ptr<Folder> &f = *r.folder;
            if (!folder || held.owner_before(f) || f.owner_before(held)) {
                folder.reset();
                held.reset();
                core::Fd copy(
                    static_cast<int>(syscall(SYS_pidfd_getfd, process.get(), f->fd(), 0)));
                struct stat st {};
                if (!copy || fstat(copy.get(), &st) != 0 || st.st_dev != f->dev ||
                    st.st_ino != f->ino) {
                    refused = true;
                    break;
                }
                folder = std::move(copy);
                held = f;
            }
            // The time is taken before the look, as FileVersion::open does.
            timespec began{};
            if (clock_gettime(CLOCK_REALTIME_COARSE, &began) != 0) {
                continue;
            }
            struct stat st {};
            // Left non-blocking, a call fewer: a regular file's read waits
            // whatever the flag says, but where one comes back with EAGAIN
            // the file is declined, for the careful open's blocking reads.
            core::Fd fd(zelvo_open_listed_nonblocking(folder.get(), r.name, &st));
            // Anything but a regular file opened, a file too large for the
            // room left, one that needs a watch or that standard output goes
            // to, is the careful open's, as are its failures to open.
            if (!fd || st.st_size > static_cast<off_t>(most) ||
                static_cast<size_t>(st.st_size) > room - used ||
                !zelvo_quiet(zelvo_identity_of(st), began) ||
                (r.skip && st.st_dev == r.skip_dev && st.st_ino == r.skip_ino)) {
                continue;
            }
            const std::span<uint8_t> into(arena_.get() + used, static_cast<size_t>(st.st_size));
            Loaded &out = (*loaded_)[i];
            try {
                out.why = engine::read_whole(fd.get(), st, into);
            } catch (const std::bad_alloc &) {
                refused = true;  // memory for the text of why: the worker meets the same
                break;
            }
            fd.reset();
            if (out.why.kind == engine::Failure::Kind::io && out.why.error == EAGAIN) {
                out = {};
                continue;
            }
            out.opened = st;
            if (out.why) {
                out.state = Loaded::State::failed;
                continue;
            }
            out.state = Loaded::State::read;
            out.bytes = into;
            used += into.size();
        }
        // No folder is held open past its files' load.
        folder.reset();
        held.reset();
        lock.lock();
        asked_ = false;
        done_cv_.notify_one();
    }
}

}  // namespace zelvo::scan
