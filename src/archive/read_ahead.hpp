// An archive read on a thread of its own, ahead of the one that takes its
// members: a compressed or solid stream is decoded on one core while its
// bytes are digested on another. The taker may read several members at
// once: while it digests one, the decoder goes on into the next, so that
// their chains share the taker's lanes rather than one chain digesting
// each member alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/ahead_budget.hpp"
#include "archive/archive.hpp"

namespace zelvo::archive {

// The members MemberReader gives, in its order and with its verdicts. Only
// the members `want` takes (null: every one) are read; the others are
// skipped on the reading thread, as a reader skips a member it does not read.
// Used on one thread; `fd` stays open while it lives. Nothing waits but
// wait(): the taker asks, and is told when nothing is decoded yet.
class ReadAhead {
  public:
    // What a stream's decoder may hold decoded ahead of the taker, beyond
    // a few blocks: 64 MiB, and no more than `shared` has left where the
    // streams of a scan share it. It runs that far only into members whose
    // size the archive states and whose rest fits: a member larger than
    // that is digested by one chain whatever was decoded, and is held no
    // more than a few blocks ahead.
    static constexpr size_t stream_budget = archive::stream_budget;

    // Throws std::system_error when no thread can be started: the caller
    // then reads with a MemberReader of its own. `shared` outlives it.
    ReadAhead(int fd, std::string archive_name, ArchiveKind kind,
              std::function<bool(std::string_view)> want, AheadBudget *shared = nullptr);
    // The one member at `member` of a zip whose directory is whole and
    // sound, inflated a few blocks ahead: `directory` outlives the reader.
    ReadAhead(int fd, const ZipDirectory &directory, size_t member);
    ~ReadAhead();
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    enum class Next { member, later, end };
    // The next member decoded, beside the ones taken before, which stay
    // open: its `id` counts from 0 in the archive's order. `later`: the
    // decoder has not reached it yet; `end`: there is none (failure()).
    Next next(MemberEntry &entry, size_t &id);
    // The member's next block, valid until the next call for this member
    // or its close; empty when none is decoded yet or it ended (ended()).
    std::span<const uint8_t> block(size_t id);
    // The blocks of the member decoded and not yet taken.
    size_t decoded(size_t id);
    // The blocks the decoder holds in all before it waits, unless the
    // budget lets it go on: enough to keep the digest busy while the
    // decoder meets a slow stretch, little enough to hold for every worker.
    static constexpr size_t blocks_ahead = 8;
    enum class End { reading, whole, damaged };
    // Whether every block of the member was taken, and how it ended.
    End ended(size_t id) const;
    const std::string &damage(size_t id) const;
    // Gives back the member's blocks; what is left of it is skipped.
    void close(size_t id);
    // Blocks until the decoder gives something more, unless it gave all.
    void wait();
    const std::string &failure() const { return failure_; }

  private:
    struct Item {
        enum class Kind { member, data, whole, damaged, end } kind;
        MemberEntry entry;           // member
        std::vector<uint8_t> bytes;  // data
        std::string message;         // damaged, end
        explicit Item(Kind k, std::string text = {}) : kind(k), message(std::move(text)) {}
    };
    // A member taken, or decoded and not yet taken: the taker's own.
    struct Held {
        MemberEntry entry;
        std::deque<std::vector<uint8_t>> blocks;
        std::vector<uint8_t> given;  // the block given last
        End end = End::reading;
        std::string damage;
        bool closed = false;
    };
    void produce(const std::function<std::unique_ptr<MemberReader>()> &open);
    // False when the taker is gone; a block waits while the decoder is as
    // far ahead as it may be, `rest` the bytes of its member still to come.
    bool push(Item item, std::optional<uint64_t> rest = {});
    // Moves what was decoded into `held_`, `mutex_` held.
    void fetch();
    void fetch_now();
    // A block digested, or skipped, frees its room; `mutex_` held.
    void give_back(std::vector<uint8_t> &block);
    // Lets go of the closed members at the front.
    void trim();
    Held &held(size_t id) { return held_[id - first_]; }
    const Held &held(size_t id) const { return held_[id - first_]; }

    std::function<bool(std::string_view)> want_;
    size_t budget_;  // 0: a few blocks ahead alone
    AheadBudget *shared_ = nullptr;
    size_t reserved_ = 0;  // of bytes_, what was taken from shared_
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    size_t bytes_ = 0;                         // decoded and not given back
    std::vector<std::vector<uint8_t>> spare_;  // buffers given back
    bool stopping_ = false;
    // The taker's own.
    std::deque<Held> held_;  // from id first_ on, in the archive's order
    size_t first_ = 0;
    size_t taken_ = 0;  // ids next() gave
    bool ended_ = false;
    std::string failure_;
    std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace zelvo::archive
