/*
 * Inflates a run of gzip members from a descriptor through one zlib stream and one block-sized
 * input buffer. open() must succeed first: it sets up the stream and checks the magic, leaving
 * those bytes in the buffer for inflate. read() then alternates between inflating a member and,
 * once it has ended, letting after_member() decide what follows. fill() supplies input to all
 * three. The first error is kept in error_, and read() returns -1 from then on.
 */
#include "archive/gunzip.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "archive/block.hpp"
#include "core/fd.hpp"

namespace zelvo::archive {

namespace {

constexpr int gzip_only = 15 + 16;  // the largest window, gzip wrapping and no other

bool magic_at(const uint8_t *p) { return p[0] == 0x1f && p[1] == 0x8b; }

// The comparisons rely on zlib's exact message texts; any other text is passed on behind a general
// prefix.
std::string damage_of(const char *zlib_message) {
    const std::string text = zlib_message != nullptr ? zlib_message : "";
    // The trailer's two checks keep the names users know from `gzip -t`.
    if (text == "incorrect data check") {
        return "gzip CRC mismatch";
    }
    if (text == "incorrect length check") {
        return "gzip length mismatch";
    }
    return text.empty() ? "damaged gzip data" : "damaged gzip data: " + text;
}

}  // namespace

Gunzip::Gunzip(int fd) : fd_(fd), in_(block_size) {}

Gunzip::~Gunzip() {
    if (ready_) {
        inflateEnd(&z_);
    }
}

bool Gunzip::fill() {
    if (at_end_ || !error_.empty()) {
        return false;
    }
    const size_t held = z_.avail_in;
    // Unread bytes move to the front so that a magic split across two reads ends up contiguous:
    // with 0x1f held, the next read lands at index 1. Callers come with fewer than 2 bytes held,
    // so there is room; a zero-length read would pass for the end of the file.
    if (held > 0 && z_.next_in != in_.data()) {
        std::memmove(in_.data(), z_.next_in, held);
    }
    z_.next_in = in_.data();
    const ssize_t n = core::read_some(fd_, in_.data() + held, in_.size() - held);
    if (n < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    if (n == 0) {
        at_end_ = true;
        return false;
    }
    z_.avail_in = static_cast<uInt>(held + static_cast<size_t>(n));
    return true;
}

ptrdiff_t Gunzip::fail(std::string message) {
    if (error_.empty()) {
        error_ = std::move(message);
    }
    return -1;
}

std::string Gunzip::open() {
    if (inflateInit2(&z_, gzip_only) != Z_OK) {
        return "out of memory";
    }
    ready_ = true;
    z_.next_in = in_.data();
    z_.avail_in = 0;
    while (z_.avail_in < 2 && fill()) {
    }
    if (!error_.empty()) {
        return error_;
    }
    if (z_.avail_in < 2 || !magic_at(z_.next_in)) {
        return "not gzip data";
    }
    return {};
}

ptrdiff_t Gunzip::after_member() {
    while (z_.avail_in < 2 && fill()) {
    }
    if (!error_.empty()) {
        return -1;
    }
    if (z_.avail_in == 0) {
        finished_ = true;
        return 0;
    }
    // inflateReset leaves next_in and avail_in alone, so the new member's header is parsed from
    // the bytes already held. A lone last byte falls through to the padding check, where only a
    // zero passes.
    if (z_.avail_in >= 2 && magic_at(z_.next_in)) {
        // Another member, as `cat a.gz b.gz` and pigz make.
        if (inflateReset(&z_) != Z_OK) {
            return fail("damaged gzip data");
        }
        between_ = false;
        return 1;
    }
    // Only zeros may follow the last member: a tape's or a disk's padding.
    for (;;) {
        for (uInt i = 0; i < z_.avail_in; ++i) {
            if (z_.next_in[i] != 0) {
                return fail("data after the last gzip member");
            }
        }
        z_.avail_in = 0;
        if (!fill()) {
            if (!error_.empty()) {
                return -1;
            }
            finished_ = true;
            return 0;
        }
    }
}

ptrdiff_t Gunzip::read(std::span<uint8_t> out) {
    if (!error_.empty()) {
        return -1;
    }
    // zlib counts in uInt, so a larger span is filled only in part. An empty span returns 0, just
    // as the end does.
    const size_t room = std::min<size_t>(out.size(), UINT_MAX);
    size_t produced = 0;
    while (produced < room && !finished_) {
        if (between_) {
            if (after_member() < 0) {
                return -1;
            }
            continue;
        }
        // At the file's end zlib may still hold output that did not fit last
        // time: the data is short only when inflate can make no progress.
        const bool drained = z_.avail_in == 0 && !fill();
        if (!error_.empty()) {
            return -1;
        }
        z_.next_out = out.data() + produced;
        z_.avail_out = static_cast<uInt>(room - produced);
        const int r = inflate(&z_, Z_NO_FLUSH);
        const size_t before = produced;
        produced = room - z_.avail_out;
        if (r == Z_STREAM_END) {
            between_ = true;  // its CRC and length held
        } else if (r == Z_DATA_ERROR || r == Z_NEED_DICT) {
            return fail(damage_of(z_.msg));
        } else if (r == Z_MEM_ERROR) {
            return fail("out of memory");
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            // Z_BUF_ERROR only means no progress in this call, so the loop goes on unless the
            // input is drained too.
            return fail("damaged gzip data");
        } else if (drained && produced == before) {
            return fail("gzip data cut short");
        }
    }
    return static_cast<ptrdiff_t>(produced);
}

}  // namespace zelvo::archive
