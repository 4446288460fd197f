// Four-lane double vectors for the kernels that have a plain x86-64 build and
// an AVX2 build of the same source, and the run-time choice between them.
// Lanes are independent outputs; each lane's arithmetic is the scalar code's,
// in its order, so both builds give the same bits.
#pragma once

#include <cstring>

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

// True when the AVX2 builds run: the processor and the system support AVX2 and
// the C library has not been told to leave it alone (GLIBC_TUNABLES hwcaps).
bool avx2();

// Tests: choose the build (the AVX2 one only where it can run). Returns the
// previous choice.
bool set_avx2(bool on);

// True when the processor and the system support AVX2 and FMA: where the C
// library runs its fused builds, which lanes that repeat its results need.
bool avx2_fma();

// A faster path of lanes, usable where AVX2 and FMA are and `check` (run once,
// on first use) accepts it; tests turn it off and on again.
class LanePath {
public:
    explicit LanePath(bool (*check)()) : usable_(avx2_fma() && check()), on_(usable_) {}
    bool on() const { return on_; }
    // Returns the previous choice.
    bool set(bool on) {
        const bool was = on_;
        on_ = on && usable_;
        return was;
    }

private:
    bool usable_, on_;
};

// The one LanePath of a check, made on first use.
template <bool (*kCheck)()>
LanePath& lane_path() {
    static LanePath path(kCheck);
    return path;
}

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
