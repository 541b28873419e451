#include "engine/cpu.hpp"

#include <sched.h>
#include <unistd.h>

namespace zelvo::engine {

const Cpu &cpu() {
    static const Cpu found = [] {
        Cpu c;
#if defined(__x86_64__)
        // These checks also ask the system: registers it does not save
        // across context switches count as absent.
        __builtin_cpu_init();
        c.avx2 = __builtin_cpu_supports("avx2");
        c.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
        c.pclmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
        c.vpclmul =
            __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx512f") && c.pclmul;
#endif
        return c;
    }();
    return found;
}

size_t processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<size_t>(CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1);
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<size_t>(n) : 1;
}

}  // namespace zelvo::engine
