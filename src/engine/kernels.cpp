#include "engine/kernels.hpp"

#include "md5.hpp"

namespace zelvo::engine {

namespace {

void compress_scalar(LaneState &state, const uint8_t *const *src, const size_t *step,
                     size_t blocks) {
    md5_context ctx{};
    ctx.a = state.a[0];
    ctx.b = state.b[0];
    ctx.c = state.c[0];
    ctx.d = state.d[0];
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

constexpr Kernel scalar{"scalar", 1, compress_scalar};
constexpr const Kernel *all[] = {&scalar};

}  // namespace

const Kernel &scalar_kernel() { return scalar; }
const Kernel &best_kernel() { return scalar; }
const Kernel *find_kernel(std::string_view name, std::string &error) {
    if (name == "scalar") {
        return &scalar;
    }
    error = "unknown kernel '" + std::string(name) + "'";
    return nullptr;
}
const Kernel *kernel_from_environment(std::string &error) {
    const char *name = std::getenv("ZELVOHASH_KERNEL");
    return name == nullptr || *name == '\0' ? &best_kernel() : find_kernel(name, error);
}
std::span<const Kernel *const> available_kernels() { return all; }

}  // namespace zelvo::engine
