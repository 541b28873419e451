/*
 * Moves archive decoding to a thread of its own and hands the results to the taker through a
 * queue. On that thread produce() turns what a MemberReader gives into items: a member, its data
 * blocks, then whole or damaged, and at last one end item. On the taker's thread next() and read()
 * pop those items and turn them back into calls on one member at a time. One mutex and one
 * condition variable guard the queue, the block count, the spare buffers and the stop flag;
 * emptied buffers travel back for the next blocks.
 */
#include "archive/read_ahead.hpp"

#include <cstring>
#include <new>

namespace zelvo::archive {

namespace {

// Enough to keep the digest busy while the decoder meets a slow stretch,
// little enough to hold for every worker.
constexpr size_t blocks_ahead = 8;

}  // namespace

ReadAhead::ReadAhead(int fd, std::string archive_name, ArchiveKind kind,
                     std::function<bool(std::string_view)> want)
    : want_(std::move(want)), thread_([this, fd, name = std::move(archive_name), kind] {
          // The MemberReader is made on the new thread, inside produce's try, so an exception from
          // its constructor reaches the taker through failure().
          produce([&] { return std::make_unique<MemberReader>(fd, name, kind); });
      }) {}

ReadAhead::ReadAhead(int fd, const ZipDirectory &directory, size_t member)
    : thread_([this, fd, &directory, member] {
          produce([&] { return std::make_unique<MemberReader>(fd, directory, member); });
      }) {}

ReadAhead::~ReadAhead() {
    {
        // The flag changes under the mutex, or a push between testing it and falling asleep would
        // miss the wake-up and the join would hang.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The thread uses the queue and the flags until it returns, so they must outlive it; a block
    // being decoded is finished first.
    thread_.join();
}

bool ReadAhead::push(Item item) {
    std::unique_lock lock(mutex_);
    const bool data = item.kind == Item::Kind::data;
    // Only data waits for room: with 8 blocks queued a ninth stays here until pop takes one, while
    // markers of a member's start or end pass at once.
    changed_.wait(lock, [&] { return stopping_ || !data || blocks_ < blocks_ahead; });
    if (stopping_) {
        return false;
    }
    blocks_ += data ? 1 : 0;
    queue_.push_back(std::move(item));
    lock.unlock();
    changed_.notify_all();
    return true;
}

ReadAhead::Item ReadAhead::pop() {
    std::unique_lock lock(mutex_);
    // current_ still holds the item taken last, so its bytes must be used up before this call;
    // their buffer goes back to the producer.
    if (current_.kind == Item::Kind::data) {
        spare_.push_back(std::move(current_.bytes));
    }
    changed_.wait(lock, [&] { return !queue_.empty(); });
    Item item = std::move(queue_.front());
    queue_.pop_front();
    const bool data = item.kind == Item::Kind::data;
    blocks_ -= data ? 1 : 0;
    lock.unlock();
    // Only a data item leaving makes room, so only then can a waiting push go on.
    if (data) {
        changed_.notify_all();
    }
    return item;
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
            Item member(Item::Kind::member);
            member.entry = std::move(entry);
            if (!push(std::move(member))) {
                return;
            }
            for (;;) {
                std::vector<uint8_t> block;
                {
                    // The lock covers just the handover of a buffer; decoding runs outside it, so
                    // the taker is not held up.
                    std::lock_guard lock(mutex_);
                    if (!spare_.empty()) {
                        block = std::move(spare_.back());
                        spare_.pop_back();
                    }
                }
                // A spare buffer may have been cut to a short last block; it gets its full length
                // back before it is read into.
                block.resize(block_size);
                const ptrdiff_t n = reader.read(block);
                bool going = true;
                if (n > 0) {
                    block.resize(static_cast<size_t>(n));
                    Item data(Item::Kind::data);
                    data.bytes = std::move(block);
                    going = push(std::move(data));
                } else if (n == 0) {
                    going = push(Item(Item::Kind::whole));
                } else {
                    // Damage ends this member alone: the loop below is left and the next member is
                    // asked for.
                    going = push(Item(Item::Kind::damaged, reader.damage()));
                }
                if (!going) {
                    return;
                }
                if (n <= 0) {
                    break;
                }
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

bool ReadAhead::next(MemberEntry &entry) {
    // What is left of a member not read to its end is skipped.
    while (!ended_) {
        current_ = pop();
        taken_ = 0;
        switch (current_.kind) {
            case Item::Kind::member:
                in_member_ = true;
                damage_.clear();
                entry = std::move(current_.entry);
                return true;
            case Item::Kind::end:
                // Nothing follows the end item, so this flag keeps later calls from waiting on a
                // queue that stays empty.
                ended_ = true;
                in_member_ = false;
                failure_ = std::move(current_.message);
                break;
            case Item::Kind::data:
            case Item::Kind::whole:
            case Item::Kind::damaged:
                break;
        }
    }
    return false;
}

ptrdiff_t ReadAhead::read(std::span<uint8_t> out) {
    // Past a member's end the answer repeats: 0 after a whole one, -1 after a damaged one, until
    // next() clears the damage.
    if (!in_member_) {
        return damage_.empty() ? 0 : -1;
    }
    size_t given = 0;
    while (given < out.size()) {
        if (current_.kind == Item::Kind::data && taken_ < current_.bytes.size()) {
            const size_t n = std::min(out.size() - given, current_.bytes.size() - taken_);
            std::memcpy(out.data() + given, current_.bytes.data() + taken_, n);
            taken_ += n;
            given += n;
            continue;
        }
        // A call does not join two blocks: with 60 bytes left and room for 100 it returns 60,
        // without waiting for the decoder.
        if (given > 0) {
            break;  // the end, or the damage, comes with the next call
        }
        current_ = pop();
        taken_ = 0;
        if (current_.kind == Item::Kind::whole) {
            in_member_ = false;
            return 0;
        }
        if (current_.kind == Item::Kind::damaged) {
            in_member_ = false;
            damage_ = std::move(current_.message);
            return -1;
        }
        // Only data comes between a member and its end.
    }
    return static_cast<ptrdiff_t>(given);
}

}  // namespace zelvo::archive
