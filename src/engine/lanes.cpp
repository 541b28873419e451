/*
 * Advances several MD5 chains side by side in whole 64-byte blocks. A step returns the runs that
 * ended and frees their lanes for new ones. digest_segments() feeds the lanes from a list of
 * segments and digests the partial blocks at either end with MD5_Update.
 */
#include "engine/lanes.hpp"

#include <algorithm>

namespace zelvo::engine {

namespace {

// Lanes with no run still compress: this block, into a state no one reads.
constexpr uint8_t idle_block[64] = {};

}  // namespace

// Takes the first run to its end and empties the lanes, so it must be the one run left.
size_t Lanes::step_alone(LaneRun &ended) {
    ended = runs_[0];
    busy_ = 0;
    if (ended.stride == 64) {
        MD5_Blocks(ended.ctx, ended.src, ended.blocks);
    } else {
        for (uint64_t k = 0; k < ended.blocks; k++) {
            MD5_Blocks(ended.ctx, ended.src + k * ended.stride, 1);
        }
    }
    MD5_Account(ended.ctx, ended.blocks * 64);
    ended.src += ended.blocks * ended.stride;
    ended.blocks = 0;
    return 1;
}

size_t Lanes::step_lanes(LaneRun (&ended)[max_lanes]) {
    LaneState state{};
    const uint8_t *src[max_lanes];
    size_t stride[max_lanes];
    // The shortest run sets the length of the step: runs of 5, 3 and 9 blocks advance by 3,
    // leaving 2, 0 and 6. At least one lane must be busy, or this limit would stand.
    uint64_t blocks = UINT64_MAX;
    for (size_t i = 0; i < busy_; i++) {
        const LaneRun &r = runs_[i];
        src[i] = r.src;
        stride[i] = r.stride;
        state.a[i] = r.ctx->a;
        state.b[i] = r.ctx->b;
        state.c[i] = r.ctx->c;
        state.d[i] = r.ctx->d;
        blocks = std::min(blocks, r.blocks);
    }
    for (size_t i = busy_; i < kernel_.width; i++) {
        src[i] = idle_block;
        // A stride of 0 makes the kernel reread the one idle block, however many blocks the step
        // takes.
        stride[i] = 0;
    }
    kernel_.compress(state, src, stride, blocks);
    for (size_t i = 0; i < busy_; i++) {
        LaneRun &r = runs_[i];
        r.ctx->a = state.a[i];
        r.ctx->b = state.b[i];
        r.ctx->c = state.c[i];
        r.ctx->d = state.d[i];
        // The kernel moves just the four state words; the byte count must follow, as later updates
        // and the final padding depend on it.
        MD5_Account(r.ctx, blocks * 64);
        r.src += blocks * r.stride;
        r.blocks -= blocks;
    }
    size_t n = 0;
    for (size_t i = 0; i < busy_;) {
        if (runs_[i].blocks == 0) {
            ended[n++] = runs_[i];
            // The last run fills the gap and `i` stays put, so that the moved run is checked too.
            runs_[i] = runs_[--busy_];
        } else {
            i++;
        }
    }
    return n;
}

// Each segment needs a context of its own, since lanes advance independently.
void digest_segments(std::span<const Segment> segments, const Kernel &kernel, bool forced) {
    Lanes lanes(kernel, forced);
    LaneRun ended[max_lanes];
    const auto step = [&](bool waiting) {
        const size_t n = lanes.step(waiting, ended);
        for (size_t i = 0; i < n; i++) {
            // The ragged end, after the blocks.
            const Segment &s = segments[ended[i].owner];
            MD5_Update(s.ctx, ended[i].src, static_cast<size_t>(s.data + s.size - ended[i].src));
        }
    };
    for (size_t i = 0; i < segments.size(); i++) {
        const Segment &s = segments[i];
        // Complete a partly filled block first: the lanes take whole blocks only.
        const size_t used = s.ctx->count_lo % 64;
        // With 40 bytes already buffered and 200 to come, the head is 24, then 2 blocks go to a
        // lane and 48 bytes are left for the end.
        const size_t head = used == 0 ? 0 : std::min(64 - used, s.size);
        MD5_Update(s.ctx, s.data, head);
        const size_t blocks = (s.size - head) / 64;
        if (blocks == 0) {
            MD5_Update(s.ctx, s.data + head, s.size - head);
            continue;
        }
        lanes.start({s.ctx, s.data + head, 64, blocks, i});
        // A step ends at least one run, which frees a lane for the next start.
        if (lanes.full()) {
            step(true);
        }
    }
    while (lanes.busy() != 0) {
        step(false);
    }
}

}  // namespace zelvo::engine
