#include "engine/reads.hpp"

#include <algorithm>

#include "core/fd.hpp"
#include "engine/file.hpp"
#include "engine/lanes.hpp"

namespace zelvo::engine {

Reads::Reads(const Kernel &kernel, bool forced, size_t capacity, size_t chunk)
    : kernel_(kernel), forced_(forced), capacity_(std::max<size_t>(capacity, 1)), chunk_(chunk) {
    // Every buffer up front: memory that is short shows here, before any
    // file is taken, not in the middle of a read. One block, which the
    // system maps untouched: a worker that never reads as many files side
    // by side holds no memory for the rest, at any number of workers.
    files_.reserve(capacity_);
    spare_.reserve(capacity_);
    block_ = std::make_unique_for_overwrite<uint8_t[]>(capacity_ * chunk_);
    for (size_t i = capacity_; i-- > 0;) {
        spare_.push_back(block_.get() + i * chunk_);
    }
}

bool Reads::holds_long() const {
    return std::any_of(files_.begin(), files_.end(),
                       [&](const File &f) { return f.left > chunk_; });
}

void Reads::stop_watching() { watcher_.close(); }

void Reads::add(FileVersion version, Image &image, void *owner) {
    if (spare_.empty()) {
        extra_.push_back(std::make_unique_for_overwrite<uint8_t[]>(chunk_));
        spare_.push_back(extra_.back().get());
    }
    uint8_t *buffer = spare_.back();
    spare_.pop_back();
    const auto size = static_cast<uint64_t>(version.opened().st_size);
    files_.push_back({std::move(version), size, &image, owner, buffer});
    files_.back().version.watch(watcher_);
}

void Reads::step(std::vector<Ended> &ended, std::span<const Segment> more) {
    segments_.assign(more.begin(), more.end());
    std::vector<Failure> why(files_.size());
    for (size_t i = 0; i < files_.size(); i++) {
        File &f = files_[i];
        if (f.left == 0) {
            continue;  // an empty file: only its version is left to check
        }
        size_t got = 0;
        why[i] = read_some(f.version.fd(), f.left, {f.buffer, chunk_}, &got);
        if (f.left == 0) {
            // At once after the last read, before the digest: a write under
            // way may have been met halfway, and its event follows its end.
            f.version.settle();
        }
        if (!why[i]) {
            Segment runs[Image::max_segments];
            const size_t n = f.image->segments({f.buffer, got}, runs);
            segments_.insert(segments_.end(), runs, runs + n);
        }
    }
    digest_segments(segments_, kernel_, forced_);
    if (std::any_of(files_.begin(), files_.end(),
                    [](const File &f) { return f.left == 0 && f.version.watched(); })) {
        watcher_.take_events();
    }
    for (size_t i = 0; i < files_.size(); i++) {
        File &f = files_[i];
        if (!why[i] && f.left == 0) {
            why[i] = f.version.verdict(true);  // its events were taken above
        } else if (!why[i]) {
            continue;
        }
        ended.push_back({f.owner, std::move(why[i])});
        f.version.close();
        spare_.push_back(f.buffer);
    }
    std::erase_if(files_, [](const File &f) { return !f.version; });
}

}  // namespace zelvo::engine
