// The vector instruction sets korvel's hand-written CPU kernels are built
// for, the attributes that build a function for each, and the one check of
// whether this processor runs them. A kernel tagged with an attribute below
// is called only when cpu_isa_supported() says yes for the matching set.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define KORVEL_X86_KERNELS 1
#define KORVEL_TARGET_AVX2 __attribute__((target("avx2,fma,f16c")))
#define KORVEL_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,avx2,fma,f16c")))
#endif

namespace engine::runtime {

// Avx2: AVX2 with FMA and F16C. Avx512: all of that and AVX-512 F, VL, BW
// and DQ. Portable: plain C++ that runs anywhere.
enum class CpuIsa { Portable, Avx2, Avx512 };

// Whether this processor runs code built for `isa` (found once per set).
bool cpu_isa_supported(CpuIsa isa);
// The widest set this processor runs.
CpuIsa best_cpu_isa();

}  // namespace engine::runtime
