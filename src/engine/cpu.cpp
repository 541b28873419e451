#include "engine/cpu.hpp"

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

}  // namespace zelvo::engine
