// What the processor running the engine offers: kernels compiled for AVX2 are taken
// only where it has it, and give the same bits as the baseline ones.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define QUANDREL_X86_KERNELS 1
#endif

namespace quandrel::engine::detail {

#ifdef QUANDREL_X86_KERNELS
/// Whether this processor runs AVX2 kernels (asked once).
inline bool has_avx2() {
    static const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    return avx2;
}
#endif

}  // namespace quandrel::engine::detail
