/*
 * Digests an image as it streams past, whole and once more for each header it may carry. The first
 * lead_ bytes are held back until decide() can pick candidates, and each distinct skip and end
 * gets one chain, shared by the sources that name it. A chain's CRC and SHA are fed at once, but
 * the MD5 of those with a lane waits in rest_ for segments(). finish() settles the open size tests
 * and keeps one cut per source at most.
 */
#include "scan/sums/sums.hpp"

#include <algorithm>

#include "engine/crc32.hpp"

namespace zelvo::scan::sums {

// The part of `bytes`, which start at `at` in the image, that lies between skip and end. With skip
// 16, 20 bytes at 0 give the last 4; a stretch wholly outside gives an empty span.
std::span<const uint8_t> Sums::Chain::window(std::span<const uint8_t> bytes, uint64_t at) const {
    const uint64_t from = std::max(at, skip);
    const uint64_t to = std::min(at + bytes.size(), end);
    if (from >= to) {
        return {};
    }
    return bytes.subspan(static_cast<size_t>(from - at), static_cast<size_t>(to - from));
}

// Leaves the MD5 alone for a chain with a lane: segments() sees to it, and doing it here too would
// digest the bytes twice.
void Sums::Chain::feed(std::span<const uint8_t> bytes, uint64_t at) {
    const std::span<const uint8_t> part = window(bytes, at);
    if (part.empty()) {
        return;
    }
    if (!lanes) {
        MD5_Update(&md5, part.data(), part.size());
    }
    crc32 = engine::crc32_update(crc32, part);
    if (sha1) {
        sha1->update(part);
    }
    if (sha256) {
        sha256->update(part);
    }
}

Sums::Sums(const Wanted &wanted)
    : want_sha1_(wanted.headerless_sha1),
      want_sha256_(wanted.headerless_sha256),
      want_headerless_(wanted.headerless),
      snes_name_(has_snes_extension(wanted.name)),
      rules_(wanted.rules),
      announced_(wanted.size) {
    if (wanted.crc32) {
        crc32_ = 0;
    }
    if (wanted.sha1) {
        sha1_.emplace();
    }
    if (wanted.sha256) {
        sha256_.emplace();
    }
    if (want_headerless_) {
        // Enough for whichever source looks furthest, so a single decision serves them all.
        lead_ = builtin_bytes_needed;
        for (const RuleSet *r : rules_) {
            lead_ = std::max(lead_, r->bytes_needed());
        }
        first_.reserve(lead_);
    }
}

// Called once the first lead_ bytes are held, or at the end of an image
// shorter than that, with the size as far as it is known.
void Sums::decide(std::optional<uint64_t> size) {
    decided_ = true;
    // One source per rule set, in the order of rules_, and the built-in rows last.
    sources_.resize(rules_.size() + 1);
    for (size_t r = 0; r < rules_.size(); r++) {
        rules_[r]->candidates(first_, size, sources_[r].candidates);
    }
    builtin_candidates(snes_name_, first_, size, sources_.back().candidates);
    for (Source &source : sources_) {
        for (size_t i = 0; i < source.candidates.count; i++) {
            const Header &h = source.candidates.at[i].header;
            size_t c = 0;
            while (c < chains_.size() && (chains_[c].skip != h.skip || chains_[c].end != h.end)) {
                c++;
            }
            source.chain_of[i] = c;
            if (c < chains_.size()) {
                continue;
            }
            Chain &chain = chains_.emplace_back();
            chain.skip = h.skip;
            chain.end = h.end;
            MD5_Init(&chain.md5);
            if (want_sha1_) {
                chain.sha1.emplace();
            }
            if (want_sha256_) {
                chain.sha256.emplace();
            }
            chain.feed(first_, 0);
            // What comes after the bytes held goes in the lanes.
            chain.lanes = chains_.size() <= engine::Image::observer_segments;
        }
    }
    first_ = {};
}

// Hands out the pending MD5 work, which the caller must then do. What does not fit in `room` is
// digested here, and rest_ is cleared so that no stretch is given twice.
size_t Sums::segments(engine::Segment *out, size_t room) {
    size_t n = 0;
    for (Chain &chain : chains_) {
        const std::span<const uint8_t> part =
            chain.lanes ? chain.window(rest_, rest_at_) : std::span<const uint8_t>{};
        if (part.empty()) {
            continue;
        }
        if (n < room) {
            out[n++] = {&chain.md5, part.data(), part.size()};
        } else {
            MD5_Update(&chain.md5, part.data(), part.size());
        }
    }
    rest_ = {};
    return n;
}

void Sums::digest_rest() {
    // Bytes no one asked the segments of: digested here, as they would
    // have been in the lanes.
    if (!rest_.empty()) {
        engine::Segment unused[engine::Image::observer_segments];
        (void)segments(unused, 0);
    }
}

// rest_ only views the caller's buffer, which must stay valid until segments() is called or the
// next call here or to finish() digests it. With lead_ at 10, pieces of 4 and 20 bytes hold 4,
// then 6, and the remaining 14 go to the chains from offset 10.
void Sums::bytes(std::span<const uint8_t> bytes) {
    digest_rest();
    if (crc32_) {
        crc32_ = engine::crc32_update(*crc32_, bytes);
    }
    if (sha1_) {
        sha1_->update(bytes);
    }
    if (sha256_) {
        sha256_->update(bytes);
    }
    if (want_headerless_) {
        auto rest = bytes;
        uint64_t at = at_;
        if (!decided_) {
            const size_t held = std::min(rest.size(), lead_ - first_.size());
            first_.insert(first_.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(held));
            rest = rest.subspan(held);
            at += held;
            if (first_.size() == lead_) {
                decide(announced_);
            }
        }
        for (Chain &chain : chains_) {
            chain.feed(rest, at);
        }
        rest_ = rest;
        rest_at_ = at;
    }
    at_ += bytes.size();
}

void Sums::finish() {
    digest_rest();
    whole_.size = at_;
    whole_.crc32 = crc32_;
    if (sha1_) {
        whole_.sha1 = sha1_->finish();
    }
    if (sha256_) {
        whole_.sha256 = sha256_->finish();
    }
    if (!want_headerless_) {
        return;
    }
    // The image ended before lead_ bytes came, so its true size is known and used.
    if (!decided_) {
        decide(at_);
    }
    // Size tests may have been answered with the announced size, so no cut is given when it proved
    // wrong.
    if (announced_ && *announced_ != at_) {
        return;
    }
    // A chain's sums are final once taken: sources that share it share them.
    std::vector<std::optional<Set>> done(chains_.size());
    for (size_t source = 0; source < sources_.size(); source++) {
        const Source &from = sources_[source];
        for (size_t i = 0; i < from.candidates.count; i++) {
            const Candidate &c = from.candidates.at[i];
            if (!c.holds(at_)) {
                continue;
            }
            // An image no longer than its header has nothing to digest, which
            // no catalogue lists.
            const uint64_t end = std::min(c.header.end, at_);
            // This header has won, so the search stops rather than trying the next candidate. A
            // 16-byte file with an iNES signature ends here; one of 40976 bytes leaves 40960.
            if (c.header.skip >= end) {
                break;
            }
            const size_t at = from.chain_of[i];
            // Finalising uses up the chain's state, so a second source must take the stored set.
            if (!done[at]) {
                Chain &chain = chains_[at];
                Set sums;
                sums.size = end - c.header.skip;
                sums.md5.emplace();
                MD5_Final(sums.md5->data(), &chain.md5);
                sums.crc32 = chain.crc32;
                if (chain.sha1) {
                    sums.sha1 = chain.sha1->finish();
                }
                if (chain.sha256) {
                    sums.sha256 = chain.sha256->finish();
                }
                done[at] = sums;
            }
            cuts_.push_back({std::string(c.header.name), source, c.header.skip, *done[at]});
            break;
        }
    }
}

}  // namespace zelvo::scan::sums
