/*
 * Decodes an archive's members on one thread and hands them to the thread that takes them through
 * a queue guarded by `mutex_`. The reading thread runs produce(), which pushes a member, its
 * blocks and its ending in that order, and one last item for the end of the archive. On the
 * taker's side fetch() sorts those items into `held_`, which that thread alone touches and which
 * therefore needs no lock. `bytes_` counts the blocks from push() until give_back(), and it is
 * what makes the decoder wait when the taker falls behind.
 */
#include "archive/read_ahead.hpp"

#include <algorithm>
#include <new>

namespace zelvo::archive {

ReadAhead::ReadAhead(int fd, std::string archive_name, ArchiveKind kind,
                     std::function<bool(std::string_view)> want, AheadBudget *shared)
    : want_(std::move(want)),
      budget_(stream_budget),
      shared_(shared),
      thread_([this, fd, name = std::move(archive_name), kind] {
          // The reader is opened inside produce(), on the reading thread, so an exception from
          // opening it reaches the taker as failure() and does not leave the constructor.
          produce([&] { return std::make_unique<MemberReader>(fd, name, kind); });
      }) {}

ReadAhead::ReadAhead(int fd, const ZipDirectory &directory, size_t member)
    : budget_(0), thread_([this, fd, &directory, member] {
          produce([&] { return std::make_unique<MemberReader>(fd, directory, member); });
      }) {}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, or a decoder between testing its condition and going to sleep would
        // miss the wake-up and the join would never return. The decoder looks at it only in
        // push(), so the join lasts until its next one.
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    // Only after the join: until then the decoder may still add to `reserved_`.
    if (shared_ != nullptr) {
        shared_->give(reserved_);
    }
}

bool ReadAhead::push(Item item, std::optional<uint64_t> rest) {
    std::unique_lock lock(mutex_);
    const bool data = item.kind == Item::Kind::data;
    // Past a few blocks, the decoder goes on only where it reaches the
    // member's end within the budget: the next members are what the taker
    // digests beside this one.
    bool taken = false;
    changed_.wait(lock, [&] {
        if (stopping_ || !data || bytes_ < blocks_ahead * block_size) {
            return true;
        }
        // `rest` still counts the block being pushed. With a budget of 64 MiB and 10 MiB held, a
        // rest of 50 MiB goes on (60 in all), while one of 60 MiB waits until the taker has given
        // back 6.
        if (budget_ == 0 || !rest || bytes_ + *rest > budget_) {
            return false;
        }
        // Held up by other streams, it waits for its taker as it would
        // at its own budget's end.
        taken = shared_ == nullptr || shared_->take(item.bytes.size());
        return taken;
    });
    if (stopping_) {
        if (taken && shared_ != nullptr) {
            shared_->give(item.bytes.size());
        }
        return false;
    }
    if (taken && shared_ != nullptr) {
        reserved_ += item.bytes.size();
    }
    bytes_ += item.bytes.size();
    queue_.push_back(std::move(item));
    lock.unlock();
    // One condition variable serves both sides, the taker waiting for items and the decoder
    // waiting for room.
    changed_.notify_all();
    return true;
}

void ReadAhead::produce(const std::function<std::unique_ptr<MemberReader>()> &open) {
    // Whatever stops the reading, the taker learns it as the archive's end.
    std::string failure;
    try {
        const std::unique_ptr<MemberReader> opened = open();
        MemberReader &reader = *opened;
        for (MemberEntry entry; reader.next(entry);) {
            if (want_ && !want_(entry.name)) {
                continue;
            }
            // Copied before `entry` is moved into the item.
            std::optional<uint64_t> rest = entry.size;
            Item member(Item::Kind::member);
            member.entry = std::move(entry);
            if (!push(std::move(member))) {
                return;
            }
            for (;;) {
                std::vector<uint8_t> block;
                {
                    std::lock_guard lock(mutex_);
                    if (!spare_.empty()) {
                        block = std::move(spare_.back());
                        spare_.pop_back();
                    }
                }
                // Whole blocks: the fewer ragged ends, the more of the
                // digest runs in the lanes.
                block.resize(block_size);
                size_t got = 0;
                ptrdiff_t n = 1;
                while (got < block.size() &&
                       (n = reader.read({block.data() + got, block.size() - got})) > 0) {
                    got += static_cast<size_t>(n);
                }
                if (got > 0) {
                    block.resize(got);
                    Item data(Item::Kind::data);
                    data.bytes = std::move(block);
                    if (!push(std::move(data), rest)) {
                        return;
                    }
                    // Held at 0 when a member gives more than its stated size: the unsigned count
                    // would otherwise wrap to a huge rest.
                    if (rest) {
                        *rest -= std::min<uint64_t>(*rest, got);
                    }
                }
                // `n` is still positive when the block was filled, so the member goes on. At 0 or
                // below the member is over, and the bytes read before that, damage included, were
                // pushed already as a shorter block.
                if (n > 0) {
                    continue;
                }
                if (!push(n == 0 ? Item(Item::Kind::whole)
                                 : Item(Item::Kind::damaged, reader.damage()))) {
                    return;
                }
                break;
            }
        }
        failure = reader.failure();
    } catch (const std::bad_alloc &) {
        failure = "out of memory";
    } catch (const std::exception &e) {
        failure = e.what();
    }
    (void)push(Item(Item::Kind::end, std::move(failure)));
}

// Wakes nobody: the caller notifies once it has given back all it has.
void ReadAhead::give_back(std::vector<uint8_t> &block) {
    if (block.empty()) {
        return;
    }
    bytes_ -= block.size();
    // What was reserved goes back first, whichever block is returned, so other streams regain
    // their share before this one's own few blocks count. `reserved_` is nonzero only where
    // `shared_` is set.
    if (reserved_ != 0) {
        const size_t n = std::min(reserved_, block.size());
        reserved_ -= n;
        shared_->give(n);
    }
    if (spare_.size() < blocks_ahead) {
        spare_.push_back(std::move(block));
    }
    // Left empty, so that giving the same block back again does nothing and `bytes_` is not
    // reduced twice.
    block = {};
}

void ReadAhead::fetch() {
    bool freed = false;
    while (!queue_.empty()) {
        Item item = std::move(queue_.front());
        queue_.pop_front();
        switch (item.kind) {
            case Item::Kind::member:
                held_.emplace_back().entry = std::move(item.entry);
                break;
            case Item::Kind::data:
                // Only data comes between a member and its end.
                if (held_.back().closed) {
                    give_back(item.bytes);  // of a member skipped
                    freed = true;
                } else {
                    held_.back().blocks.push_back(std::move(item.bytes));
                }
                break;
            case Item::Kind::whole:
                held_.back().end = End::whole;
                break;
            case Item::Kind::damaged:
                held_.back().end = End::damaged;
                held_.back().damage = std::move(item.message);
                break;
            case Item::Kind::end:
                ended_ = true;
                failure_ = std::move(item.message);
                // A reading stopped within a member (memory ran out) ends it too.
                if (!held_.empty() && held_.back().end == End::reading) {
                    held_.back().end = End::damaged;
                    held_.back().damage = failure_;
                }
                break;
        }
    }
    if (freed) {
        changed_.notify_all();
    }
}

void ReadAhead::fetch_now() {
    std::lock_guard lock(mutex_);
    fetch();
}

void ReadAhead::trim() {
    // Ids index `held_` by their distance from `first_`, so members leave from the front alone:
    // with 3 and 4 held, closing 4 frees nothing until 3 is closed too. The last member stays
    // while it is still being read, since fetch() puts its remaining items on `held_.back()`.
    while (!held_.empty() && held_.front().closed &&
           (held_.size() > 1 || held_.front().end != End::reading)) {
        held_.pop_front();
        first_++;
    }
}

ReadAhead::Next ReadAhead::next(MemberEntry &entry, size_t &id) {
    // With `first_` at 3, two members held and `taken_` at 4, 4 - 3 is below 2 and id 4 is given;
    // the next call finds 5 - 3 equal to 2 and looks in the queue.
    if (taken_ - first_ == held_.size()) {
        fetch_now();
    }
    if (taken_ - first_ < held_.size()) {
        id = taken_++;
        entry = std::move(held(id).entry);
        return Next::member;
    }
    return ended_ ? Next::end : Next::later;
}

std::span<const uint8_t> ReadAhead::block(size_t id) {
    Held &h = held(id);
    {
        std::lock_guard lock(mutex_);
        if (!h.given.empty()) {
            give_back(h.given);
            changed_.notify_all();  // the decoder may wait for room
        }
        // fetch() may append members to `held_`, but a deque's growth at its end leaves references
        // to its elements valid, `h` among them.
        if (h.blocks.empty()) {
            fetch();
        }
    }
    if (h.blocks.empty()) {
        return {};
    }
    h.given = std::move(h.blocks.front());
    h.blocks.pop_front();
    return h.given;
}

size_t ReadAhead::decoded(size_t id) {
    fetch_now();
    return held(id).blocks.size();
}

// Does not look in the queue: it tells what the last fetch brought, so an ending shows only after
// block() or another fetching call has met it.
ReadAhead::End ReadAhead::ended(size_t id) const {
    const Held &h = held(id);
    return h.blocks.empty() ? h.end : End::reading;
}

const std::string &ReadAhead::damage(size_t id) const { return held(id).damage; }

void ReadAhead::close(size_t id) {
    Held &h = held(id);
    {
        std::lock_guard lock(mutex_);
        give_back(h.given);
        for (std::vector<uint8_t> &b : h.blocks) {
            give_back(b);
        }
    }
    changed_.notify_all();
    h.blocks.clear();
    h.closed = true;
    // Last, as it may destroy the member `h` refers to.
    trim();
}

// The taker should first use up the blocks it holds: they count in `bytes_`, and a decoder waiting
// for their room would push nothing to end this wait.
void ReadAhead::wait() {
    std::unique_lock lock(mutex_);
    if (ended_ || taken_ - first_ < held_.size()) {
        return;  // all decoded, or a member decoded and not taken
    }
    changed_.wait(lock, [&] { return !queue_.empty(); });
    fetch();
}

}  // namespace zelvo::archive
