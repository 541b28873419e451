#include "scan/sums/sums.hpp"

#include <algorithm>

#include "engine/crc32.hpp"

namespace zelvo::scan::sums {

void Sums::Chain::feed(std::span<const uint8_t> bytes, uint64_t at) {
    const uint64_t from = std::max(at, skip);
    const uint64_t to = std::min(at + bytes.size(), end);
    if (from >= to) {
        return;
    }
    const auto part = bytes.subspan(static_cast<size_t>(from - at), static_cast<size_t>(to - from));
    MD5_Update(&md5, part.data(), part.size());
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
    for (const RuleSet *r : rules_) {
        r->candidates(first_, size, candidates_);
    }
    builtin_candidates(snes_name_, first_, size, candidates_);
    for (size_t i = 0; i < candidates_.count; i++) {
        const Header &h = candidates_.at[i].header;
        size_t c = 0;
        while (c < chain_count_ && (chains_[c].skip != h.skip || chains_[c].end != h.end)) {
            c++;
        }
        chain_of_[i] = c;
        if (c < chain_count_) {
            continue;
        }
        Chain &chain = chains_[chain_count_++];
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
    }
    first_ = {};
}

void Sums::bytes(std::span<const uint8_t> bytes) {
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
        for (size_t c = 0; c < chain_count_; c++) {
            chains_[c].feed(rest, at);
        }
    }
    at_ += bytes.size();
}

void Sums::finish() {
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
    if (!decided_) {
        decide(at_);
    }
    if (announced_ && *announced_ != at_) {
        return;
    }
    for (size_t i = 0; i < candidates_.count; i++) {
        const Candidate &c = candidates_.at[i];
        if (!c.holds(at_)) {
            continue;
        }
        // An image no longer than its header has nothing to digest, which
        // no catalogue lists.
        const uint64_t end = std::min(c.header.end, at_);
        if (c.header.skip >= end) {
            return;
        }
        Chain &chain = chains_[chain_of_[i]];
        Headerless h;
        h.header = c.header.name;
        h.skip = c.header.skip;
        h.sums.size = end - c.header.skip;
        h.sums.md5.emplace();
        MD5_Final(h.sums.md5->data(), &chain.md5);
        h.sums.crc32 = chain.crc32;
        if (chain.sha1) {
            h.sums.sha1 = chain.sha1->finish();
        }
        if (chain.sha256) {
            h.sums.sha256 = chain.sha256->finish();
        }
        headerless_ = std::move(h);
        return;
    }
}

}  // namespace zelvo::scan::sums
