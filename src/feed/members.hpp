// The feed (src/feed) stands between the archive layer and its two callers,
// the scanner and the library: it turns an archive's members into the
// chunks each image digests next, and the archive's end into the verdict on
// the members' lines. Both callers drive it alike; neither pulls members
// from the archive layer itself. It may use the core, the engine and the
// archive layer, never the scanner or the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "archive/ahead_budget.hpp"
#include "archive/archive.hpp"
#include "archive/kinds.hpp"
#include "archive/members.hpp"
#include "engine/file.hpp"

namespace zelvo::archive {
class ReadAhead;
}  // namespace zelvo::archive

namespace zelvo::feed {

// The members to hash, by their names in the archive; null: every one.
using Want = std::function<bool(std::string_view)>;

// What a member with no name gives in place of its lines.
inline constexpr const char *nameless = "a member has no name";

// One member, as the feed moves to it.
struct Member {
    std::string name;              // as the archive stores it; empty: it has none
    std::optional<uint64_t> size;  // when the archive states it
};

// An archive's members, one after another, in chunks of at most
// `chunk_size`: next() moves to a member, pull() gives its next chunk until
// state() says it ended, whole or damaged. Decoding may run ahead on a
// thread of its own; then several members may be read side by side too
// (open(), take()), each by its id, while the decoder goes on into the next.
// Used on one thread; the descriptor outlives the feed.
class MemberFeed {
  public:
    static constexpr size_t chunk_size = size_t{64} << 10;
    // The chunks a decoder ahead holds in all before it waits, unless a
    // stream's budget lets it go on.
    static constexpr size_t chunks_ahead = 8;

    // Every member of the archive open on `fd` that `want` takes, in the
    // archive's order; read ahead when `ahead` and a thread can be started.
    // `locale_held`: the thread holds an archive::Utf8Locale of its own.
    // `shared`, which outlives the feed, bounds what the streams of a scan
    // decode ahead together.
    MemberFeed(int fd, std::string_view archive_name, archive::ArchiveKind kind, Want want,
               bool ahead, bool locale_held, archive::AheadBudget *shared = nullptr);
    // The one member at `member` of a zip whose directory is whole and
    // sound, which outlives the feed; inflated ahead when `ahead`.
    MemberFeed(int fd, const archive::ZipDirectory &directory, size_t member, bool ahead);
    ~MemberFeed();
    MemberFeed(const MemberFeed &) = delete;
    MemberFeed &operator=(const MemberFeed &) = delete;

    // The next member to hash, or false at the archive's end. A member
    // with no name is given too: it has no lines, and its caller says so.
    // What was left unread of the member before is skipped.
    bool next(Member &member);
    // The member's next chunk, empty once it ended.
    std::span<const uint8_t> pull();
    enum class State { reading, whole, damaged };
    State state() const { return state(current_); }
    // Why the member is damaged.
    const std::string &damage() const { return damage(current_); }

    // Side by side. open() gives the next member beside those open, its
    // `id` counting from 0: `later` when it is not decoded yet (or, decoded
    // here, while one is open), or `end`; with `wait`, later never comes.
    enum class Opened { member, later, end };
    Opened open(Member &member, size_t &id, bool wait);
    // The member's next chunk, valid until the next take or close of it:
    // empty when none is decoded yet, or once it ended (state()).
    std::span<const uint8_t> take(size_t id);
    State state(size_t id) const;
    // The chunks of the member decoded ahead and not yet taken.
    size_t decoded(size_t id);
    const std::string &damage(size_t id) const;
    // After it ended, or to skip the rest of it.
    void close(size_t id);
    // Blocks until the decoder ahead gives more, unless it gave all: for a
    // taker that has nothing else to do.
    void wait();

    // What the archive's end leaves of the lines of the members fed, once
    // next() returned false or open() end and every member was closed:
    // `changed` is the file's version's verdict.
    archive::Verdict verdict(const engine::Failure &changed) const;
    // Why next() could not give the one member of a zip's piece.
    const std::string &failure() const;
    bool reads_ahead() const { return ahead_ != nullptr; }

  private:
    archive::ArchiveKind kind_ = archive::ArchiveKind::zip;
    Want want_;
    std::unique_ptr<archive::ReadAhead> ahead_;
    std::unique_ptr<archive::MemberReader> here_;
    // Decoded here: the one member open, and its state.
    std::unique_ptr<uint8_t[]> buffer_;
    bool here_open_ = false;
    State here_state_ = State::reading;
    size_t opened_ = 0;  // ids given
    static constexpr size_t none = SIZE_MAX;
    size_t current_ = none;       // next()'s member
    bool whole_members_ = false;  // a member ended whole
    size_t last_damaged_ = none;  // the last in the archive's order
    std::string last_damage_;
};

}  // namespace zelvo::feed
