// What the processor and the system let run, and the run-time choice between
// the plain and the vector builds of a kernel (both give the same bits).
#pragma once

namespace quavrel::simd {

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
