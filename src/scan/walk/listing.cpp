/*
 * Reads a folder's entries into a sorted list, and lets one background thread do so ahead of the
 * walk. ask queues a folder, run reads the first one waiting, and take removes it from the queue,
 * with its listing if that was read. One mutex guards the queue and the flags, but is released
 * during the reading itself. An ask being read must stay in the queue until run is done, because
 * run holds a plain pointer to it.
 */
#include "scan/walk/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "scan/walk/folder.hpp"

namespace zelvo::scan {

// Entries are appended, and after an error part way those already read remain, so the caller must
// go by the return value.
int read_listing(int fd, std::vector<ListedEntry> &entries) {
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        const int error = errno;
        (void)close(fd);
        return error;
    }
    int error = 0;
    for (;;) {
        // Cleared each time, as a null from readdir means the end or an error, and only errno
        // tells which.
        errno = 0;
        const dirent *ent = readdir(d);
        if (ent == nullptr) {
            error = errno;
            break;
        }
        const std::string_view n = ent->d_name;
        if (n != "." && n != "..") {
            entries.push_back({std::string(n), ent->d_type});
        }
    }
    (void)closedir(d);
    // std::string compares as unsigned bytes: byte order, whatever the locale.
    std::sort(entries.begin(), entries.end(),
              [](const ListedEntry &x, const ListedEntry &y) { return x.name < y.name; });
    return error;
}

// The flag is set under the lock so that run cannot miss it between its check and its wait. A read
// under way is finished before join returns; asks still waiting are not begun.
ListingAhead::~ListingAhead() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

size_t ListingAhead::room() {
    std::lock_guard lock(mutex_);
    // Listings read but not taken count too: depth 4 with 3 asks leaves 1. ask does not check the
    // depth, so the comparison keeps the unsigned subtraction from wrapping.
    return broken_ || asks_.size() >= depth_ ? 0 : depth_ - asks_.size();
}

bool ListingAhead::ask(std::shared_ptr<Folder> parent, std::string name) {
    std::unique_lock lock(mutex_);
    if (broken_) {
        return false;
    }
    if (!thread_.joinable()) {
        try {
            // The new thread blocks on the mutex held here, and so finds this first ask already
            // queued.
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            broken_ = true;  // the walk reads every folder itself
            return false;
        }
    }
    auto a = std::make_unique<Ask>();
    // Copied now, since run gives up the folder when it begins to read, while take and forget
    // still match by these. The caller must have set them on the folder.
    a->parent_dev = parent->dev;
    a->parent_ino = parent->ino;
    a->parent = std::move(parent);
    a->name = std::move(name);
    asks_.push_back(std::move(a));
    lock.unlock();
    cv_.notify_all();
    return true;
}

std::optional<ListingAhead::Listing> ListingAhead::take(dev_t dev, ino_t ino,
                                                        const std::string &name) {
    std::unique_lock lock(mutex_);
    const auto it = std::find_if(asks_.begin(), asks_.end(), [&](const std::unique_ptr<Ask> &a) {
        return a->parent_dev == dev && a->parent_ino == ino && a->name == name;
    });
    if (it == asks_.end()) {
        return std::nullopt;
    }
    // The Ask stays put while the queue shifts, so this pointer outlasts the wait and the iterator
    // may not. take and forget belong on one thread, or forget could free the Ask in between.
    Ask *a = it->get();
    // Being read, it is nearly done: sooner waited for than read again.
    cv_.wait(lock, [a] { return a->state != Ask::State::reading; });
    std::optional<Listing> got;
    // A failed or unstarted ask is removed as well, but gives nothing.
    if (a->state == Ask::State::read) {
        got = std::move(a->listing);
    }
    // The thread left it, and it is erased where it stands now.
    asks_.erase(std::find_if(asks_.begin(), asks_.end(),
                             [a](const std::unique_ptr<Ask> &b) { return b.get() == a; }));
    return got;
}

void ListingAhead::forget(dev_t dev, ino_t ino) {
    drop_if([&](const Ask &a) {
        return a.parent_dev == dev && a.parent_ino == ino && a.state != Ask::State::reading;
    });
}

// Only waiting asks still hold a folder; finished listings cost no descriptor and are kept.
void ListingAhead::drop_waiting() {
    drop_if([](const Ask &a) { return a.state == Ask::State::waiting; });
}

template <class Pred>
void ListingAhead::drop_if(Pred pred) {
    // Declared before the lock, so destroyed after it is released: freeing an ask may close its
    // folder.
    std::vector<std::unique_ptr<Ask>> gone;  // freed without the lock
    std::lock_guard lock(mutex_);
    for (auto it = asks_.begin(); it != asks_.end();) {
        if (pred(**it)) {
            gone.push_back(std::move(*it));
            it = asks_.erase(it);
        } else {
            ++it;
        }
    }
}

void ListingAhead::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto it = std::find_if(asks_.begin(), asks_.end(), [](const std::unique_ptr<Ask> &a) {
            return a->state == Ask::State::waiting;
        });
        // Checked before any new ask is begun, so ending does not wait for the whole queue.
        if (ending_) {
            return;
        }
        if (it == asks_.end()) {
            // A wake-up may be meant for take, so the loop searches afresh.
            cv_.wait(lock);
            continue;
        }
        Ask *a = it->get();
        a->state = Ask::State::reading;
        // Moved out, so that the ask no longer keeps the folder open once it is read.
        std::shared_ptr<Folder> parent = std::move(a->parent);
        lock.unlock();
        // Opened as the walk opens a folder below a root, so that what is
        // read here is what the walk would read, and checked by it against
        // the folder it opens itself.
        Listing listing;
        bool read = false;
        const int fd =
            openat(parent->fd(), a->name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        // read_listing takes the descriptor over; only a failed fstat leaves it to be closed here.
        // No failure is reported: take just returns nothing.
        if (fd >= 0 && fstat(fd, &st) == 0) {
            listing.dev = st.st_dev;
            listing.ino = st.st_ino;
            read = read_listing(fd, listing.entries) == 0;
        } else if (fd >= 0) {
            (void)close(fd);
        }
        // Released before the result is announced, so whoever take wakes no longer finds this
        // thread holding the parent.
        parent.reset();
        lock.lock();
        a->listing = std::move(listing);
        a->state = read ? Ask::State::read : Ask::State::failed;
        cv_.notify_all();
    }
}

}  // namespace zelvo::scan
