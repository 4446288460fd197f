#include "analysis/fft.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "analysis/fast_angles.h"
#include "simd/vectors.h"

namespace quavrel {

namespace {

constexpr int kBits = 10;  // log2(FFT_SIZE)

// cos and sin of pi / 2^(i+1); the stages read entries 2, 4, 6 and 8.
struct Twiddles {
    float cos_[16];
    float sin_[16];
};
const Twiddles& twiddles() {
    static const Twiddles t = [] {
        Twiddles r{};
        const double pi = 3.14159265358979323846;
        for (int i = 0; i < 16; ++i) {
            // cos(pi/2) is 0 exactly, not the double's 6e-17.
            r.cos_[i] = i == 0 ? 0.0f : static_cast<float>(std::cos(pi / std::ldexp(1.0, i + 1)));
            r.sin_[i] = static_cast<float>(std::sin(pi / std::ldexp(1.0, i + 1)));
        }
        return r;
    }();
    return t;
}

constexpr double kSqrt2 = 1.4142135623730951;

}  // namespace

namespace {

// The twiddle factors of the stages k = 2, 4, 6, 8 for i = 1 .. kx - 1, by
// rotation as the transform has always made them (so it makes no
// trigonometric call), worked out once.
struct StageTwiddles {
    float c1[4][132], s1[4][132], c2[4][132], s2[4][132];  // past kx - 1: zeros for a spare lane
};
const StageTwiddles& stage_twiddles() {
    static const StageTwiddles t = [] {
        StageTwiddles r{};
        const Twiddles& tw = twiddles();
        for (int k = 2; k <= 8; k += 2) {
            const int st = k / 2 - 1, kx = (1 << k) >> 1;
            const float tc = tw.cos_[k], ts = tw.sin_[k];
            float c1 = 1.0f, s1 = 0.0f;
            for (int i = 1; i < kx; ++i) {
                const float t0 = c1;
                c1 = t0 * tc - s1 * ts;
                s1 = t0 * ts + s1 * tc;
                r.c1[st][i] = c1;
                r.s1[st][i] = s1;
                r.c2[st][i] = c1 * c1 - s1 * s1;
                r.s2[st][i] = 2.0f * (c1 * s1);
            }
        }
        return r;
    }();
    return t;
}

// The butterflies of lines i (and k1 - i) of one block, for W consecutive i
// at once: they touch disjoint lines, and each lane does the scalar
// butterfly's arithmetic in its order.
template <int W>
struct Lanes {
    typedef float type __attribute__((vector_size(4 * W)));
};

template <int W>
QUAVREL_INLINE typename Lanes<W>::type load_f(const float* p) {
    typename Lanes<W>::type v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <int W>
QUAVREL_INLINE void store_f(float* p, typename Lanes<W>::type v) {
    std::memcpy(p, &v, sizeof v);
}
// The lanes in reverse order.
template <int W>
QUAVREL_INLINE typename Lanes<W>::type reversed(typename Lanes<W>::type v) {
    if constexpr (W == 8) return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
    else if constexpr (W == 4) return __builtin_shufflevector(v, v, 3, 2, 1, 0);
    else return v;
}
// Lines k1 - i - W + 1 .. k1 - i, in the order of i.
template <int W>
QUAVREL_INLINE typename Lanes<W>::type load_rev(const float* p) {
    return reversed<W>(load_f<W>(p - (W - 1)));
}
template <int W>
QUAVREL_INLINE void store_rev(float* p, typename Lanes<W>::type v) {
    store_f<W>(p - (W - 1), reversed<W>(v));
}

// One butterfly on values (each lane its own): lines i, i + k1, i + 2 k1,
// i + 3 k1 in f0..f3 and k1 - i, ... in g0..g3, replaced by the results.
template <class V>
QUAVREL_INLINE void butterfly(V c1, V s1, V c2, V s2, V& fi0, V& fi1, V& fi2, V& fi3, V& gi0, V& gi1, V& gi2, V& gi3) {
    V bb = s2 * fi1 - c2 * gi1;
    V aa = c2 * fi1 + s2 * gi1;
    const V f1 = fi0 - aa, f0 = fi0 + aa;
    const V g1 = gi0 - bb, g0 = gi0 + bb;
    bb = s2 * fi3 - c2 * gi3;
    aa = c2 * fi3 + s2 * gi3;
    const V f3 = fi2 - aa, f2 = fi2 + aa;
    const V g3 = gi2 - bb, g2 = gi2 + bb;
    bb = s1 * f2 - c1 * g3;
    aa = c1 * f2 + s1 * g3;
    fi2 = f0 - aa;
    fi0 = f0 + aa;
    gi3 = g1 - bb;
    gi1 = g1 + bb;
    bb = c1 * g2 - s1 * f3;
    aa = s1 * g2 + c1 * f3;
    gi2 = g0 - aa;
    gi0 = g0 + aa;
    fi3 = f1 - bb;
    fi1 = f1 + bb;
}

template <int W>
QUAVREL_INLINE void butterflies(float* fi, float* gi, int k1, const float* tc1, const float* ts1, const float* tc2,
                                const float* ts2) {
    typedef typename Lanes<W>::type V;
    const int k2 = 2 * k1, k3 = k2 + k1;
    V fi0 = load_f<W>(fi), fi1 = load_f<W>(fi + k1), fi2 = load_f<W>(fi + k2), fi3 = load_f<W>(fi + k3);
    V gi0 = load_rev<W>(gi), gi1 = load_rev<W>(gi + k1), gi2 = load_rev<W>(gi + k2), gi3 = load_rev<W>(gi + k3);
    butterfly<V>(load_f<W>(tc1), load_f<W>(ts1), load_f<W>(tc2), load_f<W>(ts2), fi0, fi1, fi2, fi3, gi0, gi1, gi2, gi3);
    store_f<W>(fi + k2, fi2);
    store_f<W>(fi, fi0);
    store_rev<W>(gi + k3, gi3);
    store_rev<W>(gi + k1, gi1);
    store_rev<W>(gi + k2, gi2);
    store_rev<W>(gi, gi0);
    store_f<W>(fi + k3, fi3);
    store_f<W>(fi + k1, fi1);
}

// reversed[i]: i with its 10 bits in reverse order.
constexpr std::array<uint16_t, FFT_SIZE> make_reversed() {
    std::array<uint16_t, FFT_SIZE> r{};
    for (int a = 0; a < FFT_SIZE; ++a) {
        int b = 0;
        for (int bit = 0; bit < kBits; ++bit)
            if (a & (1 << bit)) b |= 1 << (kBits - 1 - bit);
        r[a] = static_cast<uint16_t>(b);
    }
    return r;
}
constexpr std::array<uint16_t, FFT_SIZE> kReversed = make_reversed();
static_assert(kReversed[1] == 512 && kReversed[16] == 32 && kReversed[1023] == 1023);

typedef Lanes<8>::type V8;

// a b c d e f g h (eight lanes each) to the eight vectors of their lane l.
QUAVREL_INLINE void transpose8(V8* v) {
    const V8 t0 = __builtin_shufflevector(v[0], v[1], 0, 8, 1, 9, 4, 12, 5, 13);
    const V8 t1 = __builtin_shufflevector(v[0], v[1], 2, 10, 3, 11, 6, 14, 7, 15);
    const V8 t2 = __builtin_shufflevector(v[2], v[3], 0, 8, 1, 9, 4, 12, 5, 13);
    const V8 t3 = __builtin_shufflevector(v[2], v[3], 2, 10, 3, 11, 6, 14, 7, 15);
    const V8 t4 = __builtin_shufflevector(v[4], v[5], 0, 8, 1, 9, 4, 12, 5, 13);
    const V8 t5 = __builtin_shufflevector(v[4], v[5], 2, 10, 3, 11, 6, 14, 7, 15);
    const V8 t6 = __builtin_shufflevector(v[6], v[7], 0, 8, 1, 9, 4, 12, 5, 13);
    const V8 t7 = __builtin_shufflevector(v[6], v[7], 2, 10, 3, 11, 6, 14, 7, 15);
    const V8 u0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    const V8 u1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    const V8 u2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    const V8 u3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    const V8 u4 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
    const V8 u5 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
    const V8 u6 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
    const V8 u7 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
    v[0] = __builtin_shufflevector(u0, u4, 0, 1, 2, 3, 8, 9, 10, 11);
    v[1] = __builtin_shufflevector(u1, u5, 0, 1, 2, 3, 8, 9, 10, 11);
    v[2] = __builtin_shufflevector(u2, u6, 0, 1, 2, 3, 8, 9, 10, 11);
    v[3] = __builtin_shufflevector(u3, u7, 0, 1, 2, 3, 8, 9, 10, 11);
    v[4] = __builtin_shufflevector(u0, u4, 4, 5, 6, 7, 12, 13, 14, 15);
    v[5] = __builtin_shufflevector(u1, u5, 4, 5, 6, 7, 12, 13, 14, 15);
    v[6] = __builtin_shufflevector(u2, u6, 4, 5, 6, 7, 12, 13, 14, 15);
    v[7] = __builtin_shufflevector(u3, u7, 4, 5, 6, 7, 12, 13, 14, 15);
}

// The split butterfly of lines 0, k1, 2 k1, 3 k1 of a block.
QUAVREL_INLINE void first_lines(V8& l0, V8& l1, V8& l2, V8& l3) {
    const V8 t0 = l0 + l1, d0 = l0 - l1;
    const V8 t1 = l2 + l3, d1 = l2 - l3;
    l0 = t0 + t1;
    l1 = d0 + d1;
    l2 = t0 - t1;
    l3 = d0 - d1;
}
// That of lines k1/2 + (0, k1, 2 k1, 3 k1), the last two turned by sqrt 2
// in double precision.
QUAVREL_INLINE void middle_lines(V8& l0, V8& l1, V8& l2, V8& l3) {
    typedef double V8d __attribute__((vector_size(64)));
    const V8 gs = l0 + l1, gd = l0 - l1;
    const V8 r2 = __builtin_convertvector(kSqrt2 * __builtin_convertvector(l2, V8d), V8);
    const V8 r3 = __builtin_convertvector(kSqrt2 * __builtin_convertvector(l3, V8d), V8);
    l0 = gs + r2;
    l1 = gd + r3;
    l2 = gs - r2;
    l3 = gd - r3;
}

QUAVREL_INLINE void fht_kernel(float* f) {
    // The bit-reversal exchanges and the first three stages in two passes,
    // with a block of each stage in each of eight lanes and a line in each
    // vector, so that every lane does the scalar stages' arithmetic and no
    // butterfly needs its lines turned around.
    //
    // After the exchanges, lines 4m .. 4m+3 hold in[r], in[r+512], in[r+256]
    // and in[r+768], r the 8-bit reversal of m. The second stage's block b
    // (16 lines) is groups 4b .. 4b+3, whose r are the 6-bit reversal of b
    // plus 0, 128, 64 and 192: pass one takes r = 8j + l + 64q into lane l,
    // which holds block b = rev6(8j + l), and keeps its 16 lines in part[j].
    const StageTwiddles& tw = stage_twiddles();
    V8 part[8][16];
    {
        const V8 c1 = tw.c1[0][1] + V8{}, s1 = tw.s1[0][1] + V8{}, c2 = tw.c2[0][1] + V8{}, s2 = tw.s2[0][1] + V8{};
        for (int j = 0; j < 8; ++j) {
            V8* line = part[j];
            for (int q = 0; q < 4; ++q) {
                const float* x = f + 8 * j + 64 * q;
                const V8 x0 = load_f<8>(x), x1 = load_f<8>(x + 512), x2 = load_f<8>(x + 256), x3 = load_f<8>(x + 768);
                const V8 sa = x0 + x1, da = x0 - x1, sb = x2 + x3, db = x2 - x3;
                const int g = 4 * ((q & 1) * 2 + (q >> 1));  // the group's first line in the block
                line[g] = sa + sb;
                line[g + 1] = da + db;
                line[g + 2] = sa - sb;
                line[g + 3] = da - db;
            }
            first_lines(line[0], line[4], line[8], line[12]);
            middle_lines(line[2], line[6], line[10], line[14]);
            butterfly<V8>(c1, s1, c2, s2, line[1], line[5], line[9], line[13], line[3], line[7], line[11], line[15]);
        }
    }
    // The third stage's block c (64 lines) is blocks 4c .. 4c+3: with j =
    // 4 j2 + 2 j1 + j0 and l = 4 l2 + 2 l1 + l0, b's bits are l0 l1 l2 j0 j1
    // j2, so pass two takes the four j of one j0 and lane l holds c = 2
    // rev3(l) + j0, its lines 16 (2 j1 + j2) + t in part[j][t].
    for (int j0 = 0; j0 < 2; ++j0) {
        V8 line[64];
        for (int sb = 0; sb < 4; ++sb)
            for (int t = 0; t < 16; ++t) line[16 * sb + t] = part[j0 + 2 * (sb >> 1) + 4 * (sb & 1)][t];
        first_lines(line[0], line[16], line[32], line[48]);
        middle_lines(line[8], line[24], line[40], line[56]);
        for (int i = 1; i < 8; ++i)
            butterfly<V8>(tw.c1[1][i] + V8{}, tw.s1[1][i] + V8{}, tw.c2[1][i] + V8{}, tw.s2[1][i] + V8{}, line[i],
                          line[i + 16], line[i + 32], line[i + 48], line[16 - i], line[32 - i], line[48 - i], line[64 - i]);
        for (int h = 0; h < 8; ++h) transpose8(line + 8 * h);
        for (int l = 0; l < 8; ++l) {
            // rev3(l) is the 10-bit reversal of l over 128.
            float* block = f + 64 * (2 * (kReversed[l] >> 7) + j0);
            for (int h = 0; h < 8; ++h) store_f<8>(block + 8 * h, line[8 * h + l]);
        }
    }

    for (int k = 6; k <= 8; k += 2) {
        const int k1 = 1 << k, k2 = k1 << 1, k3 = k2 + k1, k4 = k2 << 1, kx = k1 >> 1;
        const int st = k / 2 - 1;

        for (int b = 0; b < FFT_SIZE; b += k4) {
            float* a = f + b;
            const float s0 = a[0] + a[k1], d0 = a[0] - a[k1];
            const float s1 = a[k2] + a[k3], d1 = a[k2] - a[k3];
            a[0] = s0 + s1;
            a[k1] = d0 + d1;
            a[k2] = s0 - s1;
            a[k3] = d0 - d1;

            float* g = f + b + kx;
            const float gs = g[0] + g[k1], gd = g[0] - g[k1];
            const float r2 = static_cast<float>(kSqrt2 * g[k2]);
            const float r3 = static_cast<float>(kSqrt2 * g[k3]);
            g[0] = gs + r2;
            g[k1] = gd + r3;
            g[k2] = gs - r2;
            g[k3] = gd - r3;

            int i = 1;
            for (; i + 8 <= kx; i += 8)
                butterflies<8>(a + i, a + k1 - i, k1, tw.c1[st] + i, tw.s1[st] + i, tw.c2[st] + i, tw.s2[st] + i);
            for (; i + 4 <= kx; i += 4)
                butterflies<4>(a + i, a + k1 - i, k1, tw.c1[st] + i, tw.s1[st] + i, tw.c2[st] + i, tw.s2[st] + i);
            if (i == kx - 3) {
                // The last three as four lanes: the fourth (i = kx) works on the
                // lines of the butterfly above, which are put back after it.
                const float keep[4] = {g[0], g[k1], g[k2], g[k3]};
                butterflies<4>(a + i, a + k1 - i, k1, tw.c1[st] + i, tw.s1[st] + i, tw.c2[st] + i, tw.s2[st] + i);
                g[0] = keep[0];
                g[k1] = keep[1];
                g[k2] = keep[2];
                g[k3] = keep[3];
                i = kx;
            }
            for (; i < kx; ++i)
                butterflies<1>(a + i, a + k1 - i, k1, tw.c1[st] + i, tw.s1[st] + i, tw.c2[st] + i, tw.s2[st] + i);
        }
    }
}

void fht_plain(float* f) { fht_kernel(f); }
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 void fht_avx2(float* f) { fht_kernel(f); }
#endif

}  // namespace

void fht(float* f) {
#if QUAVREL_AVX2
    if (simd::avx2()) return fht_avx2(f);
#endif
    fht_plain(f);
}

void fft(float* x, float* energy, float* phase, int n) {
    constexpr float kFloor = 0.0005f;
    const int half = n / 2;
    fht(x);
    energy[0] = x[0] * x[0];
    // The lines' two parts side by side, so that their phases go in lanes.
    float re[FFT_SIZE / 2], im[FFT_SIZE / 2], e[FFT_SIZE / 2];
    for (int k = 1; k < half; ++k) {
        const float a = x[k], b = x[n - k];
        e[k] = (a * a + b * b) * 0.5f;
        energy[k] = e[k] < kFloor ? kFloor : e[k];
        re[k] = a;
        im[k] = b;
    }
    line_phases(re + 1, im + 1, e + 1, kFloor, phase + 1, half - 1);
    energy[half] = x[half] * x[half];
    phase[half] = static_cast<float>(std::atan2(0.0, static_cast<double>(x[half])));
    for (int k = 1; k < half; ++k) {
        energy[half + k] = energy[half - k];
        phase[half + k] = -phase[half - k];
    }
}

namespace {

// Lines k and n - k meet in line k's energy; eight k at a time.
QUAVREL_INLINE void energies(const float* x, float* energy, int n) {
    typedef Lanes<8>::type V;
    const int half = n / 2;
    energy[0] = x[0] * x[0];
    int k = 1;
    for (; k + 8 <= half; k += 8) {
        const V a = load_f<8>(x + k), b = load_rev<8>(x + n - k);
        store_f<8>(energy + k, (b * b + a * a) * 0.5f);
    }
    for (; k < half; ++k) {
        const float a = x[k], b = x[n - k];
        energy[k] = (b * b + a * a) * 0.5f;
    }
    energy[half] = x[half] * x[half];
}

void fft2_plain(float* x, float* energy, int n) {
    fht_plain(x);
    energies(x, energy, n);
}
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 void fft2_avx2(float* x, float* energy, int n) {
    fht_avx2(x);
    energies(x, energy, n);
}
#endif

}  // namespace

void fft2(float* x, float* energy, int n) {
#if QUAVREL_AVX2
    if (simd::avx2()) return fft2_avx2(x, energy, n);
#endif
    fft2_plain(x, energy, n);
}

}  // namespace quavrel
