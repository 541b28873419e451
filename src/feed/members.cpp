/*
 * Gives an archive's members and their bytes from one of two sources: a ReadAhead that decodes in
 * advance, or a MemberReader driven by the caller's own calls. A constructor leaves exactly one of
 * ahead_ and here_ set, and the methods branch on that. open() hands out an id, take() and state()
 * follow that member to its end, and close() records how it ended for verdict(). next() and pull()
 * make the same calls for the single member in current_.
 */
#include "feed/members.hpp"

#include <system_error>
#include <utility>

#include "archive/read_ahead.hpp"

namespace zelvo::feed {

// The header only forward-declares ReadAhead and repeats its numbers, so a change on one side
// alone must stop the build.
static_assert(MemberFeed::chunks_ahead == archive::ReadAhead::blocks_ahead);
static_assert(MemberFeed::chunk_size == archive::block_size);

MemberFeed::MemberFeed(int fd, std::string_view archive_name, archive::ArchiveKind kind, Want want,
                       bool ahead, bool locale_held, archive::AheadBudget *shared)
    : kind_(kind), want_(std::move(want)) {
    if (ahead) {
        try {
            // `want` was moved from above, so the decoder gets want_.
            ahead_ = std::make_unique<archive::ReadAhead>(fd, std::string(archive_name), kind,
                                                          want_, shared);
        } catch (const std::system_error &) {
            // No thread to spare: decode here, digesting between decodes.
        }
    }
    // Also reached when the thread could not start: the throw left ahead_ null.
    if (!ahead_) {
        here_ = std::make_unique<archive::MemberReader>(fd, archive_name, kind, locale_held);
        buffer_ = std::make_unique_for_overwrite<uint8_t[]>(chunk_size);
    }
}

MemberFeed::MemberFeed(int fd, const archive::ZipDirectory &directory, size_t member, bool ahead) {
    if (ahead) {
        try {
            ahead_ = std::make_unique<archive::ReadAhead>(fd, directory, member);
        } catch (const std::system_error &) {
            // No thread to spare: inflate here, digesting between.
        }
    }
    if (!ahead_) {
        here_ = std::make_unique<archive::MemberReader>(fd, directory, member);
        buffer_ = std::make_unique_for_overwrite<uint8_t[]>(chunk_size);
    }
}

// Defined here, where ReadAhead is a complete type, as unique_ptr needs to delete it.
MemberFeed::~MemberFeed() = default;

MemberFeed::Opened MemberFeed::open(Member &member, size_t &id, bool wait) {
    archive::MemberEntry entry;
    if (ahead_) {
        for (;;) {
            switch (ahead_->next(entry, id)) {
                case archive::ReadAhead::Next::member:
                    member.name = std::move(entry.name);
                    member.size = entry.size;
                    return Opened::member;
                case archive::ReadAhead::Next::end:
                    return Opened::end;
                case archive::ReadAhead::Next::later:
                    if (!wait) {
                        return Opened::later;
                    }
                    ahead_->wait();
                    break;
            }
        }
    }
    if (here_open_) {
        return Opened::later;  // one reader reads one member at a time
    }
    // Refused names use up no id: of a, b and c with b refused, a gets 0 and c gets 1.
    while (here_->next(entry)) {
        if (!want_ || want_(entry.name)) {
            member.name = std::move(entry.name);
            member.size = entry.size;
            here_open_ = true;
            here_state_ = State::reading;
            id = opened_++;
            return Opened::member;
        }
    }
    return Opened::end;
}

std::span<const uint8_t> MemberFeed::take(size_t id) {
    if (ahead_) {
        return ahead_->block(id);
    }
    size_t got = 0;
    // Short reads are gathered, so a chunk below chunk_size comes only at the member's end. A
    // member of exactly 65536 bytes fills one chunk while still `reading`; the next take reads 0,
    // turns it `whole` and returns an empty span.
    while (here_state_ == State::reading && got < chunk_size) {
        const ptrdiff_t n = here_->read({buffer_.get() + got, chunk_size - got});
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else {
            here_state_ = n == 0 ? State::whole : State::damaged;
        }
    }
    // Nothing of a damaged member may be used, its last chunk neither.
    return here_state_ == State::damaged ? std::span<const uint8_t>{}
                                         : std::span<const uint8_t>{buffer_.get(), got};
}

MemberFeed::State MemberFeed::state(size_t id) const {
    if (id == none) {
        return State::reading;
    }
    // The id is not looked at: the one reader has a single state, that of the member opened last.
    if (!ahead_) {
        return here_state_;
    }
    switch (ahead_->ended(id)) {
        case archive::ReadAhead::End::whole:
            return State::whole;
        case archive::ReadAhead::End::damaged:
            return State::damaged;
        case archive::ReadAhead::End::reading:
            break;
    }
    return State::reading;
}

size_t MemberFeed::decoded(size_t id) { return ahead_ ? ahead_->decoded(id) : 0; }

const std::string &MemberFeed::damage(size_t id) const {
    return ahead_ ? ahead_->damage(id) : here_->damage();
}

void MemberFeed::close(size_t id) {
    // Members open side by side may close in any order, so ids decide which damage is kept: if 5
    // closes before 3, the text of 5 stays. One closed while still reading leaves no mark on the
    // verdict.
    const State s = state(id);
    if (s == State::whole) {
        whole_members_ = true;
    } else if (s == State::damaged && (last_damaged_ == none || id > last_damaged_)) {
        last_damaged_ = id;
        last_damage_ = damage(id);
    }
    if (ahead_) {
        ahead_->close(id);
    } else {
        here_open_ = false;
    }
}

void MemberFeed::wait() {
    if (ahead_) {
        ahead_->wait();
    }
}

bool MemberFeed::next(Member &member) {
    // Closing comes first: with here_open_ still set, open() would answer `later` and next() would
    // return false as if at the end.
    if (current_ != none) {
        close(current_);
        current_ = none;
    }
    size_t id = 0;
    if (open(member, id, true) != Opened::member) {
        return false;
    }
    current_ = id;
    return true;
}

std::span<const uint8_t> MemberFeed::pull() {
    for (;;) {
        const std::span<const uint8_t> chunk = take(current_);
        // An empty chunk alone does not mean the end; only the state tells it from a decoder that
        // is behind.
        if (!chunk.empty() || state(current_) != State::reading) {
            return state(current_) == State::damaged ? std::span<const uint8_t>{} : chunk;
        }
        wait();
    }
}

const std::string &MemberFeed::failure() const {
    return ahead_ ? ahead_->failure() : here_->failure();
}

archive::Verdict MemberFeed::verdict(const engine::Failure &changed) const {
    // next()'s member counts as closed.
    bool whole = whole_members_;
    std::string last = last_damage_;
    // Merged into local copies by the same id rule as in close(), so asking for the verdict
    // changes nothing.
    if (current_ != none && state(current_) == State::whole) {
        whole = true;
    } else if (current_ != none && state(current_) == State::damaged &&
               (last_damaged_ == none || current_ > last_damaged_)) {
        last = damage(current_);
    }
    return archive::archive_verdict(kind_, failure(), changed, whole, last);
}

}  // namespace zelvo::feed
