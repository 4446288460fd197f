#include "analysis/filterbank.h"

#include <array>
#include <cmath>

#include "simd/vectors.h"

namespace quavrel {

namespace {

// Window integers K[0..256]; C[i] = s(i) K[i] / 2^21 rounded to nine decimal
// places, K[512 - i] = K[i], s(i) = -1 where floor(i / 64) is odd.
constexpr int kWindowK[257] = {
    0, -1, -1, -1, -1, -1, -1, -2, -2, -2, -2, -3, -3, -4, -4, -5, -5, -6, -7, -7, -8, -9, -10,
    -11, -13, -14, -16, -17, -19, -21, -24, -26, -29, -31, -35, -38, -41, -45, -49, -53, -58, -63,
    -68, -73, -79, -85, -91, -97, -104, -111, -117, -125, -132, -139, -147, -154, -161, -169, -176,
    -183, -190, -196, -202, -208, -213, -218, -222, -225, -227, -228, -228, -227, -224, -221, -215,
    -208, -200, -189, -177, -163, -146, -127, -106, -83, -57, -29, 2, 36, 72, 111, 153, 197, 244,
    294, 347, 401, 459, 519, 581, 645, 711, 779, 848, 919, 991, 1064, 1137, 1210, 1283, 1356, 1428,
    1498, 1567, 1634, 1698, 1759, 1817, 1870, 1919, 1962, 2001, 2032, 2057, 2075, 2085, 2087, 2080,
    2063, 2037, 2000, 1952, 1893, 1822, 1739, 1644, 1535, 1414, 1280, 1131, 970, 794, 605, 402, 185,
    -45, -288, -545, -814, -1095, -1388, -1692, -2006, -2330, -2663, -3004, -3351, -3705, -4063,
    -4425, -4788, -5153, -5517, -5879, -6237, -6589, -6935, -7271, -7597, -7910, -8209, -8491, -8755,
    -8998, -9219, -9416, -9585, -9727, -9838, -9916, -9959, -9966, -9935, -9863, -9750, -9592, -9389,
    -9139, -8840, -8492, -8092, -7640, -7134, -6574, -5959, -5288, -4561, -3776, -2935, -2037, -1082,
    -70, 998, 2122, 3300, 4533, 5818, 7154, 8540, 9975, 11455, 12980, 14548, 16155, 17799, 19478,
    21189, 22929, 24694, 26482, 28289, 30112, 31947, 33791, 35640, 37489, 39336, 41176, 43006, 44821,
    46617, 48390, 50137, 51853, 53534, 55178, 56778, 58333, 59838, 61289, 62684, 64019, 65290, 66494,
    67629, 68692, 69679, 70590, 71420, 72169, 72835, 73415, 73908, 74313, 74630, 74856, 74992, 75038};

constexpr std::array<double, 512> make_window() {
    std::array<double, 512> c{};
    for (int i = 0; i < 512; ++i) {
        const long long k = kWindowK[i <= 256 ? i : 512 - i] * ((i / 64) % 2 ? -1LL : 1LL);
        // k / 2^21 in units of 1e-9 is k * 1953125 / 4096; round half away from zero exactly.
        const long long num = (k < 0 ? -k : k) * 1953125LL;
        long long units = (num + 2048) / 4096;
        if (k < 0) units = -units;
        c[i] = static_cast<double>(units) / 1e9;
    }
    return c;
}

}  // namespace

constexpr std::array<double, 512> analysis_window = make_window();

namespace {

// The window over 2^15: the queue holds the samples unscaled, and a product
// with 2^-15 folded into the coefficient is the same double (a power of two
// commutes with rounding, and no product comes near the range's ends).
constexpr std::array<double, 512> make_scaled_window() {
    std::array<double, 512> c = make_window();
    for (double& v : c) v *= 3.0517578125e-05;
    return c;
}

alignas(32) constexpr std::array<double, 512> kScaledWindow = make_scaled_window();

}  // namespace

Filterbank::Filterbank() {
    const double pi64 = 3.14159265358979 / 64;
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 32; ++k) {
            double v = 1e9 * std::cos(static_cast<double>((2 * i + 1) * k) * pi64);
            v = v >= 0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5);
            mt_[k][i] = v * 1e-9;
        }
}

namespace {

using simd::load;
using simd::splat;
using simd::store;
using simd::v4d;

// Keeps v in a register at this point, so the compiler neither folds its
// expression into a later one nor turns its operands back into loads; only
// where a register holds a whole vector (the AVX2 builds). A hint for GCC's
// code; clang checks the register's size outside the AVX2 functions, where
// this is written, and goes without it.
template <bool kYmm>
QUAVREL_INLINE void keep([[maybe_unused]] v4d& v) {
#if !defined(__clang__)
    if constexpr (kYmm) __asm__("" : "+x"(v));
#endif
}

// The 32 new samples of a block, newest first.
template <bool kYmm>
QUAVREL_INLINE void convert(const Sample* s, double* x) {
    for (int m = 0; m < 32; m += 4) {
        const Sample* in = s + 28 - m;
        v4d v = {in[3], in[2], in[1], in[0]};
        keep<kYmm>(v);
        store(x + m, v);
    }
}

// A copy of 32 queue entries.
QUAVREL_INLINE void copy32(const double* from, double* to) {
    for (int m = 0; m < 32; m += 4) store(to + m, load(from + m));
}

// The 32 new samples into both copies of the queue at p.
QUAVREL_INLINE void shift_in(const Sample* s, double* x, int p) {
    convert<false>(s, x + p);
    copy32(x + p, x + p + 512);
}

// The window step of S consecutive blocks, oldest first, whose queues start
// at xq + 32 (S - 1 - s): z[s][i] = sum over j of xq[32 (S - 1 - s) + i + 64j]
// c[i + 64j], accumulated in increasing j. The blocks share their loads: row
// r (the four entries at xq + i + 32r) serves outputs i and i + 32 of blocks
// at two steps j, so each row is loaded once and kept while it serves.
template <int S, bool kYmm>
QUAVREL_INLINE void window_sums(const double* xq, const double* c, double (*z)[64]) {
    for (int i = 0; i < 32; i += 4) {
        const double* x = xq + i;
        v4d row[S + 15];
        for (int r = 0; r <= S; ++r) row[r] = load(x + 32 * r);
        // Each sum starts from its first product: adding it to 0 could only
        // turn a -0 into +0, a difference the matrix's own start from 0 removes
        // (so no output bit depends on it).
        v4d a[S][2];
        {
            const v4d c0 = load(c + i), c1 = load(c + i + 32);
            for (int s = 0; s < S; ++s) {
                a[s][0] = row[S - 1 - s] * c0;
                a[s][1] = row[S - s] * c1;
            }
        }
#pragma GCC unroll 8
        for (int j = 1; j < 8; ++j) {
            row[2 * j + S - 1] = load(x + 32 * (2 * j + S - 1));
            row[2 * j + S] = load(x + 32 * (2 * j + S));
            const v4d c0 = load(c + i + 64 * j), c1 = load(c + i + 32 + 64 * j);
            for (int s = 0; s < S; ++s) {
                a[s][0] = a[s][0] + row[S - 1 - s + 2 * j] * c0;
                a[s][1] = a[s][1] + row[S - s + 2 * j] * c1;
                keep<kYmm>(a[s][0]);
                keep<kYmm>(a[s][1]);
            }
        }
        for (int s = 0; s < S; ++s) {
            store(z[s] + i, a[s][0]);
            store(z[s] + i + 32, a[s][1]);
        }
    }
}

// The matrix input: y[0] = z[16], y[k] = z[16 + k] + z[16 - k] for k = 1..16
// and z[16 + k] - z[80 - k] for k = 17..31, four k at a time. The second
// operand is z[(16 - k) & 63] throughout, one shuffle of two aligned groups;
// y[0] adds -0, which keeps z[16], and of y[16..19] only y[16] adds, so the
// others' operands are negated (exactly) and added.
QUAVREL_INLINE void fold_in(const double* z, double* y) {
    const v4d negate_upper = {1.0, -1.0, -1.0, -1.0};
    for (int v = 0; v < 8; ++v) {
        const v4d lo = load(z + ((12 - 4 * v) & 63)), hi = v == 0 ? splat(-0.0) : load(z + ((16 - 4 * v) & 63));
        // {z[16 - 4v], z[15 - 4v], z[14 - 4v], z[13 - 4v]} (indices mod 64); y[0] adds -0, which keeps z[16].
        v4d r = __builtin_shufflevector(lo, hi, 4, 3, 2, 1);
        const v4d n = load(z + 16 + 4 * v);
        if (v == 4) r = r * negate_upper;
        store(y + 4 * v, v < 4 || v == 4 ? n + r : n - r);
    }
}

// Even and odd cosine terms in two sums per row, each in increasing k, for S
// blocks sharing the matrix loads, eight rows at a time.
template <int S>
QUAVREL_INLINE void matrix(const double (*mt)[16], const double (*y)[32], double (*out)[32]) {
    v4d sums[2][S][4];
    for (int odd = 0; odd < 2; ++odd)
        for (int h = 0; h < 4; h += 2) {
            v4d a[S][2];
            for (int s = 0; s < S; ++s) a[s][0] = a[s][1] = splat(0.0);
            for (int k = odd; k < 32; k += 2) {
                const v4d m0 = load(mt[k] + 4 * h), m1 = load(mt[k] + 4 * h + 4);
                for (int s = 0; s < S; ++s) {
                    const v4d ys = splat(y[s][k]);
                    a[s][0] = a[s][0] + m0 * ys;
                    a[s][1] = a[s][1] + m1 * ys;
                }
            }
            for (int s = 0; s < S; ++s) {
                sums[odd][s][h] = a[s][0];
                sums[odd][s][h + 1] = a[s][1];
            }
        }
    for (int s = 0; s < S; ++s)
        for (int q = 0; q < 4; ++q) {
            const v4d e = sums[0][s][q], o = sums[1][s][q];
            store(out[s] + 4 * q, e + o);
            const v4d d = e - o;
            store(out[s] + 28 - 4 * q, __builtin_shufflevector(d, d, 3, 2, 1, 0));
        }
}

// S consecutive blocks of one channel, the newest block's queue at q: the
// new samples go into the copies the blocks read, which leaves the other copy
// of the older entries for the older blocks until all are done.
template <int S, bool kYmm>
QUAVREL_INLINE void analyse_blocks(const Sample* s, double* x, int q, const double* c, const double (*mt)[16],
                                   double (*out)[32]) {
    alignas(32) double z[S][64];
    alignas(32) double y[S][32];
    for (int b = 0; b < S; ++b) convert<kYmm>(s + 32 * b, x + q + 32 * (S - 1 - b));
    window_sums<S, kYmm>(x + q, c, z);
    for (int b = 0; b < S; ++b) {
        const int at = q + 32 * (S - 1 - b);
        copy32(x + at, x + (at ^ 512));
    }
    for (int b = 0; b < S; ++b) fold_in(z[b], y[b]);
    matrix<S>(mt, y, out);
}

// One block's window step, partial sums out, and one block's matrix.
template <bool kYmm>
QUAVREL_INLINE void window_block(const Sample* s, double* x, int p, const double* c, double* z) {
    convert<kYmm>(s, x + p);
    window_sums<1, kYmm>(x + p, c, reinterpret_cast<double (*)[64]>(z));
    copy32(x + p, x + p + 512);
}
QUAVREL_INLINE void filter_block(const double (*mt)[16], const double* z, double* out) {
    alignas(32) double y[32];
    fold_in(z, y);
    matrix<1>(mt, &y, reinterpret_cast<double (*)[32]>(out));
}

void window_plain(const Sample* s, double* x, int p, const double* c, double* z) { window_block<false>(s, x, p, c, z); }
void filter_plain(const double (*mt)[16], const double* z, double* out) { filter_block(mt, z, out); }
template <int S>
void blocks_plain(const Sample* s, double* x, int q, const double* c, const double (*mt)[16], double (*out)[32]) {
    analyse_blocks<S, false>(s, x, q, c, mt, out);
}
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 void window_avx2(const Sample* s, double* x, int p, const double* c, double* z) {
    window_block<true>(s, x, p, c, z);
}
QUAVREL_TARGET_AVX2 void filter_avx2(const double (*mt)[16], const double* z, double* out) { filter_block(mt, z, out); }
template <int S>
QUAVREL_TARGET_AVX2 void blocks_avx2(const Sample* s, double* x, int q, const double* c, const double (*mt)[16],
                                     double (*out)[32]) {
    analyse_blocks<S, true>(s, x, q, c, mt, out);
}
#endif

template <int S>
void blocks(const Sample* s, double* x, int q, const double (*mt)[16], double (*out)[32]) {
#if QUAVREL_AVX2
    if (simd::avx2()) blocks_avx2<S>(s, x, q, kScaledWindow.data(), mt, out);
    else
#endif
        blocks_plain<S>(s, x, q, kScaledWindow.data(), mt, out);
}

}  // namespace

void Filterbank::reset() {
    for (auto& queue : x_)
        for (double& v : queue) v = 0.0;
    off_[0] = off_[1] = 0;
}

void Filterbank::feed(const Sample* samples, int count, int channel) {
    double* x = x_[channel];
    int p = off_[channel];
    for (int i = 0; i + 32 <= count; i += 32) {
        shift_in(samples + i, x, p);
        p = (p + 480) & 511;
    }
    off_[channel] = p;
}

void Filterbank::window_samples(const Sample** cursor, double z[64], int channel) {
    double* x = x_[channel];
    const int p = off_[channel];
    const Sample* s = *cursor;
    *cursor = s + 32;
    // z[i] = sum over j of x[(p + i + 64j) mod 512] C[i + 64j].
#if QUAVREL_AVX2
    if (simd::avx2()) window_avx2(s, x, p, kScaledWindow.data(), z);
    else
#endif
        window_plain(s, x, p, kScaledWindow.data(), z);
    off_[channel] = (p + 480) & 511;
}

void Filterbank::filter_sums(const double z[64], double out[32]) const {
#if QUAVREL_AVX2
    if (simd::avx2()) filter_avx2(mt_, z, out);
    else
#endif
        filter_plain(mt_, z, out);
}

void Filterbank::analyse(const Sample* samples, int count, double (*out)[32], int channel) {
    double* x = x_[channel];
    int p = off_[channel];
    // A group of S blocks reads the queue from the newest block's start to
    // 512 past the oldest one's, which must lie within the two copies.
    for (int n = 0; n < count;) {
        if (count - n >= 4 && (p == 0 || p >= 96)) {
            blocks<4>(samples + 32 * n, x, (p + 416) & 511, mt_, out + n);
            n += 4;
            p = (p + 384) & 511;
        } else if (count - n >= 2) {
            blocks<2>(samples + 32 * n, x, (p + 480) & 511, mt_, out + n);
            n += 2;
            p = (p + 448) & 511;
        } else {
            blocks<1>(samples + 32 * n, x, p, mt_, out + n);
            n += 1;
            p = (p + 480) & 511;
        }
    }
    off_[channel] = p;
}

}  // namespace quavrel
