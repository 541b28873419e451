// Chains side by side in one kernel's lanes. A lane takes whole blocks of
// a chain, read from an image's bytes or one block of fill over and over, so
// data and padding share one way of filling the lanes and one rule for a
// chain left alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/md5.hpp"
#include "engine/kernels.hpp"

namespace zelvo::engine {

// A run of an image's bytes that one chain digests next.
struct Segment {
    md5_context *ctx;
    const uint8_t *data;
    size_t size;
};

// A chain's next whole blocks: `blocks` of them from `src` on, each `stride`
// bytes after the one before (0: one block over and over, as a fill is).
// `owner` is the caller's, to know the run again when it ends.
struct LaneRun {
    md5_context *ctx;
    const uint8_t *src;
    size_t stride;
    uint64_t blocks;
    size_t owner;
};

// One thread drives it. Runs are started in free lanes and stepped together
// until the shortest ends; the caller refills the lanes between steps.
class Lanes {
  public:
    // Unless `forced`, a run left alone takes the scalar digest, which is
    // faster for one chain than any set of lanes.
    Lanes(const Kernel &kernel, bool forced) : kernel_(kernel), forced_(forced) {}
    Lanes(const Lanes &) = delete;
    Lanes &operator=(const Lanes &) = delete;

    size_t busy() const { return busy_; }
    bool full() const { return busy_ == kernel_.width; }
    // Puts a run of at least one block in a free lane.
    void start(const LaneRun &run) { runs_[busy_++] = run; }
    // Compresses the busy lanes' blocks as far as the shortest run goes, or,
    // for a run alone with no other `waiting` to join the lanes, all of it.
    // The runs that ended go to `ended`, past their last block (`src`), their
    // contexts counting every block; returns how many.
    size_t step(bool waiting, LaneRun (&ended)[max_lanes]) {
        if (busy_ == 1 && (kernel_.width == 1 || (!waiting && !forced_))) {
            return step_alone(ended[0]);
        }
        return busy_ == 0 ? 0 : step_lanes(ended);
    }

  private:
    size_t step_alone(LaneRun &ended);
    size_t step_lanes(LaneRun (&ended)[max_lanes]);
    const Kernel &kernel_;
    bool forced_;
    size_t busy_ = 0;
    LaneRun runs_[max_lanes]{};  // the first busy_ are the busy lanes
};

// Digests every segment in full (each chain at most once): the whole blocks in
// the kernel's lanes, the ragged ends on the scalar digest.
void digest_segments(std::span<const Segment> segments, const Kernel &kernel, bool forced);

}  // namespace zelvo::engine
