// Processor dispatch for the element loops of the optimizers and the regularizer. The engine is
// built for baseline x86-64, where AVX2 and FMA are not assumed; these pick them at run time.
#pragma once

// For a function whose loop is built on std::fma: std::fma is a library call on baseline
// x86-64, which keeps the loop scalar; the x86-64-v3 clone (AVX2 and FMA) is chosen at load time
// on processors that have it. Both clones round each fused operation once, so results do not
// depend on the processor.
#if defined(__x86_64__) && !defined(__FMA__)
#define LUMARC_FMA_CLONES __attribute__((target_clones("default", "arch=x86-64-v3")))
#else
#define LUMARC_FMA_CLONES
#endif

// Hand-written AVX2 kernels exist on x86-64 only (LUMARC_AVX2_KERNELS); each is compiled with
// LUMARC_TARGET_AVX2_FMA and called only when cpu_has_avx2_fma() is true.
#if defined(__x86_64__)
#define LUMARC_AVX2_KERNELS 1
#define LUMARC_TARGET_AVX2_FMA __attribute__((target("avx2,fma")))
#endif

namespace velkor::core::simd {

// True when the processor (and the operating system, which must save the wide registers) can
// run the AVX2 kernels.
inline bool cpu_has_avx2_fma() {
#if defined(LUMARC_AVX2_KERNELS)
  static const bool has = [] {
    __builtin_cpu_init();  // idempotent; needed only if this first runs before constructors
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace velkor::core::simd
