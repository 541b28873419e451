// A folder's listing, and the listings of the folders the walk enters next,
// read a few ahead on a thread of their own. Over many small files the walk's
// thread is the scan's bound, and reading a folder and sorting its names was
// half of what it did.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::scan {

class Folder;

struct ListedEntry {
    std::string name;
    unsigned char type;  // the listing's d_type
};

// The entries of the folder open at `fd`, but "." and "..", in byte order of
// their names; takes `fd` over, closing it. 0, or an errno value.
int read_listing(int fd, std::vector<ListedEntry> &entries);

class ListingAhead {
  public:
    // At most `depth` listings asked for and not yet taken.
    explicit ListingAhead(size_t depth) : depth_(depth) {}
    ~ListingAhead();
    ListingAhead(const ListingAhead &) = delete;
    ListingAhead &operator=(const ListingAhead &) = delete;

    // How many more may be asked for now.
    size_t room();
    // Reads the folder `name` in `parent` when the thread comes to it, which
    // starts with the first ask; false when it cannot start (nothing is then
    // read ahead at all).
    bool ask(std::shared_ptr<Folder> parent, std::string name);
    struct Listing {
        dev_t dev = 0;
        ino_t ino = 0;
        std::vector<ListedEntry> entries;
    };
    // The listing of `name` in the folder (`dev`, `ino`) asked for before,
    // once read (waiting while it is being read); nothing where it was never
    // asked for, not read yet, or could not be read: the walk then reads it.
    std::optional<Listing> take(dev_t dev, ino_t ino, const std::string &name);
    // Forgets what was asked of the folder (`dev`, `ino`): the walk left it.
    void forget(dev_t dev, ino_t ino);
    // Forgets what was asked and not yet begun, giving its folders'
    // descriptors back.
    void drop_waiting();

  private:
    struct Ask {
        std::shared_ptr<Folder> parent;  // until it is read
        dev_t parent_dev;
        ino_t parent_ino;
        std::string name;
        enum class State { waiting, reading, read, failed } state = State::waiting;
        Listing listing;
    };
    void run();
    // Forgets the asks `pred` picks, never one being read.
    template <class Pred>
    void drop_if(Pred pred);

    size_t depth_;
    std::mutex mutex_;
    std::condition_variable cv_;  // both ways: an ask, or a listing read
    std::deque<std::unique_ptr<Ask>> asks_;
    bool ending_ = false;
    bool broken_ = false;  // the thread could not start
    std::thread thread_;
};

}  // namespace zelvo::scan
