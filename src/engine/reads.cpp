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
        watcher_ = zelvo_watcher_open();
    }
    return watcher_;
}

void Reads::stop_watching() {
    if (watcher_ >= 0) {
        (void)close(watcher_);
        watcher_ = -1;
    }
}

Reads::~Reads() {
    for (const File &f : files_) {
        (void)close(f.fd);
    }
    stop_watching();
}

void Reads::take_events() {
    const bool read = zelvo_watch_events(
        watcher_,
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
    return std::any_of(files_.begin(), files_.end(), [&](const File &g) {
        return &g != besides && g.fd >= 0 && g.watch == watch;
    });
}

void Reads::unwatch(const File &f) {
    if (!in_use(f.watch, &f)) {
        zelvo_unwatch(watcher_, f.watch);
    }
}

void Reads::add(int fd, const struct stat &opened, const timespec *began, Image &image,
                void *owner) {
    // The descriptor is taken over whatever happens: closed if memory runs out.
    try {
        std::unique_ptr<uint8_t[]> buffer;
        if (spare_.empty()) {
            buffer = std::make_unique<uint8_t[]>(chunk_);
        } else {
            buffer = std::move(spare_.back());
            spare_.pop_back();
        }
        files_.push_back({fd, opened, static_cast<uint64_t>(opened.st_size), &image, owner,
                          std::move(buffer), -1, false});
        if (needs_watch(opened, began)) {
            files_.back().watch = zelvo_watch(watcher(), fd);
        }
    } catch (...) {
        (void)close(fd);
        throw;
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
        why[i] = read_some(f.fd, f.left, {f.buffer.get(), chunk_}, &got);
        if (f.left == 0 && f.watch >= 0) {
            // At once after the last read, before the digest: a write under
            // way may have been met halfway, and its event follows its end.
            zelvo_settle_writes(watcher_, f.fd);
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
            why[i] = still_same(f.fd, f.opened);
            if (why[i].empty() && f.written) {
                why[i] = file_changed;
            }
        } else if (why[i].empty()) {
            continue;
        }
        ended.push_back({f.owner, std::move(why[i])});
        unwatch(f);
        (void)close(f.fd);
        f.fd = -1;
        spare_.push_back(std::move(f.buffer));
    }
    std::erase_if(files_, [](const File &f) { return f.fd < 0; });
}

}  // namespace zelvo::engine
