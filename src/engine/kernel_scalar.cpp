/*
 * Runs the one-lane kernel by loading lane 0's chaining words into an md5_context and storing them
 * back after MD5_Blocks.
 */
#include "core/md5.hpp"
#include "engine/compress.hpp"

namespace zelvo::engine {

void compress_scalar(LaneState &state, const uint8_t *const *src, const size_t *step,
                     size_t blocks) {
    md5_context ctx{};
    ctx.a = state.a[0];
    ctx.b = state.b[0];
    ctx.c = state.c[0];
    ctx.d = state.d[0];
    // Adjacent blocks go in one call; a step of 0 feeds the same block each time.
    if (step[0] == 64) {
        MD5_Blocks(&ctx, src[0], blocks);
    } else {
        for (size_t k = 0; k < blocks; k++) {
            MD5_Blocks(&ctx, src[0] + k * step[0], 1);
        }
    }
    state.a[0] = ctx.a;
    state.b[0] = ctx.b;
    state.c[0] = ctx.c;
    state.d[0] = ctx.d;
}

}  // namespace zelvo::engine
