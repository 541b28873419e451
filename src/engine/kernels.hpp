// MD5 compression in SIMD lanes: each lane an independent chain, so many
// streams (most of them padding) advance in one instruction stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/compress.hpp"

namespace zelvo::engine {

struct Kernel {
    const char *name;  // "scalar", "avx2" or "avx512"
    size_t width;      // lanes, at most max_lanes
    CompressLanes compress;
    // Named by ZELVOHASH_KERNEL: then it runs every step, even for a chain
    // left alone in its lanes (see Tails).
    bool forced = false;
};

// The scalar kernel: one lane, always there.
const Kernel &scalar_kernel();
// The widest kernel this processor runs.
const Kernel &best_kernel();
// The kernel of that name; null, with `error` saying why, when the name is
// unknown or this processor lacks the instructions.
const Kernel *find_kernel(std::string_view name, std::string &error);
// The kernel that ZELVOHASH_KERNEL names, or best_kernel() when it is unset
// or empty; null, with `error` set, as find_kernel.
const Kernel *kernel_from_environment(std::string &error);
// The kernel of a run or of a library call, chosen once: what
// kernel_from_environment gives, forced when ZELVOHASH_KERNEL names it. The
// environment is read here alone, so that one choice holds for all below.
std::optional<Kernel> choose_kernel(std::string &error);
// Every kernel this processor runs, scalar first.
std::span<const Kernel *const> available_kernels();

}  // namespace zelvo::engine
