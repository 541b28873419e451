#include "engine/tails.hpp"

#include <algorithm>
#include <cstring>

namespace zelvo::engine {

namespace {

// Lanes with no tail still run: they digest this block into a state no one reads.
constexpr uint8_t idle_block[64] = {};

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
    : kernel_(kernel), forced_(forced), lanes_(kernel.width) {}

void Tails::add(const Tail &tail) { queue_.push_back(tail); }

void Tails::settle(Lane &lane) {
    for (;;) {
        Tail &t = lane.tail;
        if (lane.next_stop == t.stop_count) {
            lane.busy = false;
            active_--;
            return;
        }
        const Tail::Stop &stop = t.stops[lane.next_stop];
        uint64_t length = length_of(t.ctx);
        // The ragged ends of the run go through the scalar digest.
        const uint64_t to_block = std::min<uint64_t>((64 - length % 64) % 64, stop.at - length);
        feed_fill(t.ctx, t.fill, to_block);
        length += to_block;
        lane.blocks = (stop.at - length) / 64;
        if (lane.blocks != 0) {
            return;
        }
        feed_fill(t.ctx, t.fill, stop.at - length);
        md5_context last = t.ctx;
        MD5_Final(stop.into.digest, &last);
        --*stop.into.pending;
        lane.next_stop++;
    }
}

void Tails::step() {
    for (Lane &lane : lanes_) {
        while (!lane.busy && !queue_.empty()) {
            lane = Lane{queue_.front(), 0, 0, true, {}};
            // A fill is one block over and over, read in place by the lane.
            std::memset(lane.block, lane.tail.fill, sizeof lane.block);
            queue_.pop_front();
            active_++;
            settle(lane);
        }
    }
    if (active_ == 0) {
        return;
    }
    uint64_t blocks = UINT64_MAX;
    for (const Lane &lane : lanes_) {
        if (lane.busy) {
            blocks = std::min(blocks, lane.blocks);
        }
    }
    LaneState state{};
    const uint8_t *src[max_lanes];
    size_t stride[max_lanes] = {};
    for (size_t i = 0; i < lanes_.size(); i++) {
        const Lane &lane = lanes_[i];
        src[i] = lane.busy ? lane.block : idle_block;
        if (lane.busy) {
            state.a[i] = lane.tail.ctx.a;
            state.b[i] = lane.tail.ctx.b;
            state.c[i] = lane.tail.ctx.c;
            state.d[i] = lane.tail.ctx.d;
        }
    }
    if (active_ == 1 && !forced_) {
        // The one busy lane moves to lane 0 of the scalar digest and back.
        const size_t i = static_cast<size_t>(
            std::find_if(lanes_.begin(), lanes_.end(), [](const Lane &l) { return l.busy; }) -
            lanes_.begin());
        LaneState one{};
        one.a[0] = state.a[i];
        one.b[0] = state.b[i];
        one.c[0] = state.c[i];
        one.d[0] = state.d[i];
        scalar_kernel().compress(one, &src[i], &stride[i], blocks);
        state.a[i] = one.a[0];
        state.b[i] = one.b[0];
        state.c[i] = one.c[0];
        state.d[i] = one.d[0];
    } else {
        kernel_.compress(state, src, stride, blocks);
    }
    for (size_t i = 0; i < lanes_.size(); i++) {
        Lane &lane = lanes_[i];
        if (!lane.busy) {
            continue;
        }
        md5_context &ctx = lane.tail.ctx;
        ctx.a = state.a[i];
        ctx.b = state.b[i];
        ctx.c = state.c[i];
        ctx.d = state.d[i];
        MD5_Account(&ctx, blocks * 64);
        lane.blocks -= blocks;
        if (lane.blocks == 0) {
            settle(lane);
        }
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
