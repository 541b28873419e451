#include "engine/reads.hpp"

#include <unistd.h>

#include <algorithm>

#include "core/regular_file.hpp"
#include "engine/file.hpp"
#include "engine/lanes.hpp"

namespace zelvo::engine {

Reads::Reads(const Kernel &kernel, bool forced, size_t capacity, size_t chunk)
    : kernel_(kernel), forced_(forced), capacity_(std::max<size_t>(capacity, 1)), chunk_(chunk) {
    // Every buffer up front: memory that is short shows here, before any
    // file is taken, not in the middle of a read.
    files_.reserve(capacity_);
    spare_.reserve(capacity_);
    for (size_t i = 0; i < capacity_; i++) {
        spare_.push_back(std::make_unique_for_overwrite<uint8_t[]>(chunk_));
    }
}

bool Reads::holds_long() const {
    return std::any_of(files_.begin(), files_.end(),
                       [&](const File &f) { return f.left > chunk_; });
}

int Reads::watcher() {
    if (!watcher_tried_) {
        watcher_tried_ = true;
        watcher_.reset(zelvo_watcher_open());
    }
    return watcher_.get();
}

void Reads::stop_watching() { watcher_.reset(); }

void Reads::take_events() {
    const bool read = zelvo_watch_events(
        watcher_.get(),
        [](int watch, void *context) {
            auto &reads = *static_cast<Reads *>(context);
            for (File &f : reads.files_) {
                f.written = f.written || f.watch == watch;
            }
        },
        this);
    if (!read) {  // events were lost: any file watched may have been written
        for (File &f : files_) {
            f.written = f.written || f.watch >= 0;
        }
    }
}

// The same file read twice at once (two links to it) has one watch, which
// stays while any of its readers goes on.
bool Reads::in_use(int watch, const File *besides) const {
    return std::any_of(files_.begin(), files_.end(),
                       [&](const File &g) { return &g != besides && g.fd && g.watch == watch; });
}

void Reads::unwatch(const File &f) {
    if (!in_use(f.watch, &f)) {
        zelvo_unwatch(watcher_.get(), f.watch);
    }
}

void Reads::add(int fd, const struct stat &opened, const timespec *began, Image &image,
                void *owner) {
    core::Fd owned(fd);  // taken over whatever happens: closed if memory runs out
    std::unique_ptr<uint8_t[]> buffer;
    if (spare_.empty()) {
        buffer = std::make_unique<uint8_t[]>(chunk_);
    } else {
        buffer = std::move(spare_.back());
        spare_.pop_back();
    }
    files_.push_back({std::move(owned), opened, static_cast<uint64_t>(opened.st_size), &image,
                      owner, std::move(buffer), -1, false});
    File &f = files_.back();
    if (needs_watch(opened, began)) {
        f.watch = zelvo_watch(watcher(), f.fd.get());
    }
}

void Reads::step(std::vector<Ended> &ended, std::span<const Segment> more) {
    segments_.assign(more.begin(), more.end());
    std::vector<std::string> why(files_.size());
    for (size_t i = 0; i < files_.size(); i++) {
        File &f = files_[i];
        if (f.left == 0) {
            continue;  // an empty file: only its version is left to check
        }
        size_t got = 0;
        why[i] = read_some(f.fd.get(), f.left, {f.buffer.get(), chunk_}, &got);
        if (f.left == 0 && f.watch >= 0) {
            // At once after the last read, before the digest: a write under
            // way may have been met halfway, and its event follows its end.
            zelvo_settle_writes(watcher_.get(), f.fd.get());
        }
        if (why[i].empty()) {
            Segment runs[Image::max_segments];
            const size_t n = f.image->segments({f.buffer.get(), got}, runs);
            segments_.insert(segments_.end(), runs, runs + n);
        }
    }
    digest_segments(segments_, kernel_, forced_);
    if (std::any_of(files_.begin(), files_.end(),
                    [](const File &f) { return f.left == 0 && f.watch >= 0; })) {
        take_events();
    }
    for (size_t i = 0; i < files_.size(); i++) {
        File &f = files_[i];
        if (why[i].empty() && f.left == 0) {
            why[i] = still_same(f.fd.get(), f.opened);
            if (why[i].empty() && f.written) {
                why[i] = file_changed;
            }
        } else if (why[i].empty()) {
            continue;
        }
        ended.push_back({f.owner, std::move(why[i])});
        unwatch(f);
        f.fd.reset();
        spare_.push_back(std::move(f.buffer));
    }
    std::erase_if(files_, [](const File &f) { return !f.fd; });
}

}  // namespace zelvo::engine
