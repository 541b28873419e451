/*
 * Carries queued chains through their fill bytes to each stop and writes a digest there. A step
 * loads free slots from the queue, runs the lanes once, then settles each slot whose run ended,
 * which may start its next run. A slot stays busy exactly while it has a run in the lanes.
 */
#include "engine/tails.hpp"

#include <algorithm>
#include <cstring>

namespace zelvo::engine {

namespace {

// Joins the byte count from its low 29 bits and the rest: 1 and 5 give 536870917.
uint64_t length_of(const md5_context &ctx) { return uint64_t{ctx.count_hi} << 29 | ctx.count_lo; }

void feed_fill(md5_context &ctx, uint8_t fill, uint64_t count) {
    uint8_t run[64];
    std::memset(run, fill, sizeof run);
    while (count != 0) {
        const uint64_t n = std::min<uint64_t>(count, sizeof run);
        MD5_Update(&ctx, run, n);
        count -= n;
    }
}

}  // namespace

Tails::Tails(const Kernel &kernel, bool forced)
    : kernel_(kernel), lanes_(kernel, forced), held_(kernel.width) {}

void Tails::add(const Tail &tail) { queue_.push_back(tail); }

void Tails::settle(size_t held) {
    Held &h = held_[held];
    Tail &t = h.tail;
    for (;;) {
        if (h.next_stop == t.stop_count) {
            h.busy = false;
            return;
        }
        const Tail::Stop &stop = t.stops[h.next_stop];
        uint64_t length = length_of(t.ctx);
        // The ragged ends of the run go through the scalar digest.
        const uint64_t to_block = std::min<uint64_t>((64 - length % 64) % 64, stop.at - length);
        feed_fill(t.ctx, t.fill, to_block);
        length += to_block;
        const uint64_t blocks = (stop.at - length) / 64;
        if (blocks != 0) {
            lanes_.start({&t.ctx, h.block, 0, blocks, held});
            return;
        }
        feed_fill(t.ctx, t.fill, stop.at - length);
        // Finishing pads the context, so a copy is finished and the chain can go on to its next
        // stop.
        md5_context last = t.ctx;
        MD5_Final(stop.into.digest, &last);
        --*stop.into.pending;
        h.next_stop++;
    }
}

void Tails::step() {
    for (size_t i = 0; i < held_.size() && !queue_.empty(); i++) {
        Held &h = held_[i];
        // A tail with no whole block to run ends inside settle, leaving the slot free for another.
        while (!h.busy && !queue_.empty()) {
            h.tail = queue_.front();
            h.next_stop = 0;
            h.busy = true;
            // A fill is one block over and over, read in place by the lane.
            std::memset(h.block, h.tail.fill, sizeof h.block);
            queue_.pop_front();
            settle(i);
        }
    }
    LaneRun ended[max_lanes];
    const size_t n = lanes_.step(!queue_.empty(), ended);
    for (size_t i = 0; i < n; i++) {
        settle(ended[i].owner);
    }
}

void Tails::pump() {
    while (waiting() >= kernel_.width) {
        step();
    }
}

void Tails::drain() {
    while (waiting() != 0) {
        step();
    }
}

}  // namespace zelvo::engine
