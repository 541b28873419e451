/*
 * Chooses the MD5 compression kernel, by what the processor runs or by the name in
 * ZELVOHASH_KERNEL. A table of candidates, filtered through runs(), yields the available list, and
 * the lookups by name go through the same test. choose_kernel() adds the check of the CRC-32
 * choice and returns a copy that records whether the kernel was named.
 */
#include "engine/kernels.hpp"

#include <cstdlib>
#include <iterator>

#include "engine/compress.hpp"
#include "engine/cpu.hpp"
#include "engine/crc32.hpp"

namespace zelvo::engine {
namespace {

constexpr Kernel scalar{"scalar", 1, compress_scalar};
#if defined(__x86_64__)
constexpr Kernel avx2{"avx2", 8, compress_avx2};
constexpr Kernel avx512{"avx512", 16, compress_avx512};
#endif

struct Candidate {
    const char *name;
    const Kernel *kernel;  // null where the build has no such kernel
    const char *lacking;   // why find_kernel refuses it here
};

// Narrowest first: best_kernel is the last one available. Every name is known
// everywhere, so that asking for avx2 elsewhere says why it is not there.
#if defined(__x86_64__)
constexpr Candidate candidates[] = {
    {"scalar", &scalar, nullptr},
    {"avx2", &avx2, "this processor lacks AVX2"},
    {"avx512", &avx512, "this processor lacks AVX-512 (F and VL)"},
};
#else
constexpr Candidate candidates[] = {
    {"scalar", &scalar, nullptr},
    {"avx2", nullptr, "this processor lacks AVX2"},
    {"avx512", nullptr, "this processor lacks AVX-512 (F and VL)"},
};
#endif

// Kernels are told apart by address, so a copy, such as choose_kernel() returns, is not
// recognised. Null gives false.
bool runs(const Kernel *kernel) {
#if defined(__x86_64__)
    if (kernel == &avx2) {
        return cpu().avx2;
    }
    if (kernel == &avx512) {
        return cpu().avx512;
    }
#endif
    return kernel == &scalar;
}

struct Available {
    const Kernel *list[std::size(candidates)];
    size_t count;
};

const Available &available() {
    // Built at the first call and kept until the program ends, so the span from
    // available_kernels() stays valid.
    static const Available found = [] {
        Available a{};
        for (const Candidate &c : candidates) {
            if (runs(c.kernel)) {
                a.list[a.count++] = c.kernel;
            }
        }
        return a;
    }();
    return found;
}

}  // namespace

const Kernel &scalar_kernel() { return scalar; }

const Kernel &best_kernel() {
    const Available &a = available();
    // The count is at least 1, as runs() accepts scalar everywhere. With AVX2 but no AVX-512 the
    // list is scalar, avx2, and index 1 is taken.
    return *a.list[a.count - 1];
}

std::span<const Kernel *const> available_kernels() {
    const Available &a = available();
    return {a.list, a.count};
}

// Names must match exactly; `error` is left as it was on success.
const Kernel *find_kernel(std::string_view name, std::string &error) {
    for (const Candidate &c : candidates) {
        if (name == c.name) {
            if (runs(c.kernel)) {
                return c.kernel;
            }
            error = c.lacking;
            return nullptr;
        }
    }
    error = "unknown kernel '";
    error += name;
    error += "' (scalar, avx2, avx512)";
    return nullptr;
}

namespace {

const Kernel *kernel_named(const char *name, std::string &error) {
    if (name == nullptr || *name == '\0') {
        return &best_kernel();
    }
    const Kernel *kernel = find_kernel(name, error);
    if (kernel == nullptr) {
        // Puts the variable before the reason, as in "ZELVOHASH_KERNEL=avx2: this processor lacks
        // AVX2".
        error = "ZELVOHASH_KERNEL=" + std::string(name) + ": " + error;
    }
    return kernel;
}

}  // namespace

const Kernel *kernel_from_environment(std::string &error) {
    return kernel_named(std::getenv("ZELVOHASH_KERNEL"), error);
}

std::optional<Kernel> choose_kernel(std::string &error) {
    if (!crc32_choice_valid(error)) {
        return std::nullopt;
    }
    const char *name = std::getenv("ZELVOHASH_KERNEL");
    const Kernel *kernel = kernel_named(name, error);
    if (kernel == nullptr) {
        return std::nullopt;
    }
    // Copied so that the mark below does not touch the shared constant.
    Kernel chosen = *kernel;
    // The same test as in kernel_named(): an empty value counts as unset and forces nothing.
    chosen.forced = name != nullptr && *name != '\0';
    return chosen;
}

}  // namespace zelvo::engine
