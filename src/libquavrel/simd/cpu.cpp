/*
 * Decides at run time whether the AVX2 and FMA builds may run, asking the C library where its
 * header exists and the compiler's builtin otherwise.
 */
#include "simd/cpu.h"

#include "simd/vectors.h"

#if QUAVREL_AVX2 && __has_include(<sys/platform/x86.h>)
// The C library's header is written for C; C++ compilers other than GCC lack
// its _Bool.
#if defined(__clang__)
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#endif

namespace quavrel::simd {

namespace {

bool avx2_usable() {
#if QUAVREL_AVX2 && __has_include(<sys/platform/x86.h>)
    return CPU_FEATURE_ACTIVE(AVX2);
#elif QUAVREL_AVX2
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool g_avx2 = avx2_usable();

bool avx2_fma_usable() {
#if QUAVREL_AVX2 && __has_include(<sys/platform/x86.h>)
    return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(FMA);
#elif QUAVREL_AVX2
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

}  // namespace

bool avx2() { return g_avx2; }

bool avx2_fma() {
    // Detected once, on first use, and unaffected by set_avx2.
    static const bool usable = avx2_fma_usable();
    return usable;
}

bool set_avx2(bool on) {
    const bool was = g_avx2;
    // Tested again here, so asking for AVX2 where it cannot run leaves the plain build chosen.
    g_avx2 = on && avx2_usable();
    return was;
}

}  // namespace quavrel::simd
