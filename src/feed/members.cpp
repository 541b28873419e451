#include "feed/members.hpp"

#include <system_error>
#include <utility>

#include "archive/read_ahead.hpp"

namespace zelvo::feed {

MemberFeed::MemberFeed(int fd, std::string_view archive_name, archive::ArchiveKind kind, Want want,
                       bool ahead, bool locale_held)
    : kind_(kind),
      want_(std::move(want)),
      buffer_(std::make_unique_for_overwrite<uint8_t[]>(chunk_size)) {
    if (ahead) {
        try {
            reader_ =
                std::make_unique<archive::ReadAhead>(fd, std::string(archive_name), kind, want_);
            ahead_ = true;
        } catch (const std::system_error &) {
            // No thread to spare: decode here, digesting between decodes.
        }
    }
    if (!reader_) {
        reader_ = std::make_unique<archive::MemberReader>(fd, archive_name, kind, locale_held);
    }
}

MemberFeed::MemberFeed(int fd, const archive::ZipDirectory &directory, size_t member, bool ahead)
    : buffer_(std::make_unique_for_overwrite<uint8_t[]>(chunk_size)) {
    if (ahead) {
        try {
            reader_ = std::make_unique<archive::ReadAhead>(fd, directory, member);
            ahead_ = true;
        } catch (const std::system_error &) {
            // No thread to spare: inflate here, digesting between.
        }
    }
    if (!reader_) {
        reader_ = std::make_unique<archive::MemberReader>(fd, directory, member);
    }
}

MemberFeed::~MemberFeed() = default;

bool MemberFeed::next(Member &member) {
    if (state_ == State::whole) {
        whole_members_ = true;
    } else if (state_ == State::damaged) {
        last_damage_ = reader_->damage();
    }
    state_ = State::reading;
    archive::MemberEntry entry;
    while (reader_->next(entry)) {
        if (!want_ || want_(entry.name)) {
            member.name = std::move(entry.name);
            member.size = entry.size;
            return true;
        }
    }
    return false;
}

std::span<const uint8_t> MemberFeed::pull() {
    size_t got = 0;
    while (state_ == State::reading && got < chunk_size) {
        const ptrdiff_t n = reader_->read({buffer_.get() + got, chunk_size - got});
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else {
            state_ = n == 0 ? State::whole : State::damaged;
        }
    }
    // Nothing of a damaged member may be used, its last chunk neither.
    return state_ == State::damaged ? std::span<const uint8_t>{}
                                    : std::span<const uint8_t>{buffer_.get(), got};
}

const std::string &MemberFeed::damage() const { return reader_->damage(); }

const std::string &MemberFeed::failure() const { return reader_->failure(); }

archive::Verdict MemberFeed::verdict(const engine::Failure &changed) const {
    const bool whole = whole_members_ || state_ == State::whole;
    const std::string &last = state_ == State::damaged ? reader_->damage() : last_damage_;
    return archive::archive_verdict(kind_, reader_->failure(), changed, whole, last);
}

}  // namespace zelvo::feed
