// Reading several files at once, a chunk of each in turn, so that their
// chains digest the bytes side by side in SIMD lanes: one chain runs at one
// core's MD5 speed, a full set of lanes at several times that.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <memory>
#include <span>
#include <vector>

#include "engine/file.hpp"
#include "engine/image.hpp"
#include "engine/kernels.hpp"

namespace zelvo::engine {

// Files being read into their images. Each file is read sequentially, once,
// from its start to the size it had when opened, and checked to be the same
// version at its end, as read_file does.
class Reads {
  public:
    // Holds up to `capacity` files at once, each with a buffer of `chunk`
    // bytes; one more descriptor watches them where the system can.
    Reads(const Kernel &kernel, bool forced, size_t capacity, size_t chunk);

    bool full() const { return files_.size() == capacity_; }
    size_t size() const { return files_.size(); }
    bool empty() const { return files_.empty(); }
    // Whether some file has more than one chunk left to read.
    bool holds_long() const;
    // Takes over the file of `version` (closed when it ends). `owner` comes
    // back when the file ends. The file is watched for writes unless its
    // times lie a tenth of a second before the look, where any write begun
    // later moves them.
    void add(FileVersion version, Image &image, void *owner);

    // Closes the watcher now, with no file left: a closing watcher waits for
    // the system to retire its watches, which several Reads had better do
    // side by side than one after another as they are destroyed.
    void stop_watching();

    struct Ended {
        void *owner;
        Failure error;  // none: every byte of one version is in the image
    };
    // Reads the next chunk of every file and digests it, with `more` (bytes
    // read from other sources, archives' members) in the same lanes; the
    // files that ended (whole or failed) are appended to `ended`.
    void step(std::vector<Ended> &ended, std::span<const Segment> more = {});

  private:
    struct File {
        FileVersion version;  // closed once the file ended
        uint64_t left;
        Image *image;
        void *owner;
        uint8_t *buffer;  // one of block_'s chunks, or of extra_
    };
    const Kernel &kernel_;
    bool forced_;
    size_t capacity_;
    size_t chunk_;
    // Writes within one clock tick leave the identity as it was: every file
    // is watched while it is read, one watcher for all. It stands before the
    // files so that it closes after them.
    Watcher watcher_;
    std::vector<File> files_;
    std::unique_ptr<uint8_t[]> block_;               // a chunk for each file held
    std::vector<std::unique_ptr<uint8_t[]>> extra_;  // past capacity, which a caller may ask
    std::vector<uint8_t *> spare_;                   // chunks no file holds
    std::vector<Segment> segments_;
};

}  // namespace zelvo::engine
