// Four-lane double vectors for the kernels that have a plain x86-64 build and
// an AVX2 build of the same source (simd/cpu.h chooses between them).
// Lanes are independent outputs; each lane's arithmetic is the scalar code's,
// in its order, so both builds give the same bits.
#pragma once

#include <cstring>

#include "simd/cpu.h"

// The vectors live only inside always-inlined code, so the note that passing
// them changes the calling convention without AVX does not apply.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wunknown-warning-option"
#endif
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace quavrel::simd {

typedef double v4d __attribute__((vector_size(32)));
typedef long long v4l __attribute__((vector_size(32)));

// Inlined into both builds of a kernel, so the vectors never cross a call.
#define QUAVREL_INLINE inline __attribute__((always_inline))

QUAVREL_INLINE v4d load(const double* p) {
    v4d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
QUAVREL_INLINE void store(double* p, v4d v) { std::memcpy(p, &v, sizeof v); }
QUAVREL_INLINE v4d splat(double x) { return v4d{x, x, x, x}; }

}  // namespace quavrel::simd

#if defined(__x86_64__) && defined(__GNUC__)
#define QUAVREL_AVX2 1
#define QUAVREL_TARGET_AVX2 __attribute__((target("avx2")))
// For the lanes that repeat the C library's fused results (see avx2_fma()).
#define QUAVREL_TARGET_FMA __attribute__((target("avx2,fma")))
#else
#define QUAVREL_AVX2 0
#define QUAVREL_TARGET_AVX2
#define QUAVREL_TARGET_FMA
#endif
