/*
 * Answers, once per process for each set, which vector instruction sets the processor runs,
 * caching each answer in a function-local static. best_cpu_isa tries AVX-512 before AVX2 and falls
 * back to Portable. Without the x86 kernel macro, only Portable is reported as supported.
 */
#include "runtime/cpu_isa.h"

#include <initializer_list>

#ifdef KORVEL_X86_KERNELS
#include <cpuid.h>
#endif

namespace engine::runtime {
namespace {

#ifdef KORVEL_X86_KERNELS
// F16C from CPUID leaf 1 (ECX bit 29): not every compiler's
// __builtin_cpu_supports knows the name.
bool has_f16c() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 29)) != 0;
}

bool has_avx2() {
    // AVX2 kernels are built with fma and f16c as well, so all three must be present before any of
    // them runs.
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && has_f16c();
    return supported;
}

bool has_avx512() {
    // has_avx2 is required first because the AVX-512 target attribute also enables avx2, fma and
    // f16c.
    static const bool supported = has_avx2() && __builtin_cpu_supports("avx512f") &&
                                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512dq");
    return supported;
}
#endif

}  // namespace

bool cpu_isa_supported(CpuIsa isa) {
    switch (isa) {
        case CpuIsa::Portable:
            return true;
#ifdef KORVEL_X86_KERNELS
        case CpuIsa::Avx2:
            return has_avx2();
        case CpuIsa::Avx512:
            return has_avx512();
#else
        default:
            return false;
#endif
    }
    return false;
}

CpuIsa best_cpu_isa() {
    static const CpuIsa isa = [] {
        for (const CpuIsa wide : {CpuIsa::Avx512, CpuIsa::Avx2}) {
            if (cpu_isa_supported(wide)) return wide;
        }
        return CpuIsa::Portable;
    }();
    return isa;
}

}  // namespace engine::runtime
