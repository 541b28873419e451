// An archive read on a thread of its own, a few blocks ahead of the one
// that takes its members: a compressed or solid stream is decoded on one
// core while its bytes are digested on another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/archive.hpp"

namespace zelvo::archive {

// The members MemberReader gives, in its order and with its verdicts. Only
// the members `want` takes (null: every one) are read; the others are
// skipped on the reading thread, as a reader skips a member it does not read.
// Used on one thread, as MemberReader; `fd` stays open while it lives.
class ReadAhead : public Members {
  public:
    // Throws std::system_error when no thread can be started: the caller
    // then reads with a MemberReader of its own.
    ReadAhead(int fd, std::string archive_name, ArchiveKind kind,
              std::function<bool(std::string_view)> want);
    // The one member at `member` of a zip whose directory is whole and
    // sound, inflated ahead: `directory` outlives the reader.
    ReadAhead(int fd, const ZipDirectory &directory, size_t member);
    ~ReadAhead() override;
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    bool next(MemberEntry &entry) override;
    ptrdiff_t read(std::span<uint8_t> out) override;
    const std::string &damage() const override { return damage_; }
    const std::string &failure() const override { return failure_; }

  private:
    struct Item {
        enum class Kind { member, data, whole, damaged, end } kind;
        MemberEntry entry;           // member
        std::vector<uint8_t> bytes;  // data
        std::string message;         // damaged, end
        explicit Item(Kind k, std::string text = {}) : kind(k), message(std::move(text)) {}
    };
    void produce(const std::function<std::unique_ptr<MemberReader>()> &open);
    // False when the reader is gone.
    bool push(Item item);
    Item pop();

    std::function<bool(std::string_view)> want_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queue_;
    size_t blocks_ = 0;                        // data items queued
    std::vector<std::vector<uint8_t>> spare_;  // their buffers, given back
    bool stopping_ = false;
    // The consumer's own.
    Item current_{Item::Kind::end};
    size_t taken_ = 0;  // of current_'s bytes
    bool in_member_ = false;
    bool ended_ = false;
    std::string damage_;
    std::string failure_;
    std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace zelvo::archive
