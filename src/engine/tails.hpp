// The padding that ends a stream needs no bytes of the image, so the tails
// of many images' streams are digested side by side in SIMD lanes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/md5.hpp"
#include "engine/kernels.hpp"
#include "engine/lanes.hpp"

namespace zelvo::engine {

// Where a finished digest goes, and whom to tell.
struct Slot {
    uint8_t *digest;  // 16 bytes
    size_t *pending;  // counts down as the owner's tails finish
};

// A chain that goes on with `fill` bytes to each stop in turn, where the
// digest of the stream so far is taken. Stops ascend, at or past the chain's
// length.
struct Tail {
    md5_context ctx;
    uint8_t fill;
    struct Stop {
        uint64_t at;
        Slot into;
    };
    Stop stops[2];
    size_t stop_count;
};

// Runs tails in the lanes of one kernel, refilling a lane as soon as its
// tail ends. One thread drives it; tails may be added between runs. A tail
// left running alone takes the scalar digest unless the kernel is `forced`
// (see Lanes).
class Tails {
  public:
    explicit Tails(const Kernel &kernel, bool forced = false);
    Tails(const Tails &) = delete;
    Tails &operator=(const Tails &) = delete;

    void add(const Tail &tail);
    // Runs until fewer tails than the kernel has lanes are left, so that
    // none of them runs with lanes idle; drain() runs the rest.
    void pump();
    void drain();
    size_t waiting() const { return queue_.size() + lanes_.busy(); }
    const Kernel &kernel() const { return kernel_; }

  private:
    // A tail taken into the lanes, while it runs.
    struct Held {
        Tail tail;
        size_t next_stop = 0;
        bool busy = false;
        uint8_t block[64];
    };
    // Brings the held chain to its next stop, or to the start of a run of
    // whole blocks, which joins the lanes; lets it go after its last stop.
    void settle(size_t held);
    void step();

    const Kernel &kernel_;
    Lanes lanes_;
    std::deque<Tail> queue_;
    std::vector<Held> held_;
};

}  // namespace zelvo::engine
