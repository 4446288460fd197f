/*
 * Splits PCM into 32 subbands, 32 samples at a time. window_subband pushes a block into the
 * channel's 512-sample history and folds the windowed history into 64 sums; filter_subband turns
 * those into one output per subband through a cosine matrix. History and offset are kept per
 * channel, so blocks of a channel must arrive in order, while filter_subband touches no history.
 * The arithmetic is written once on four-wide vectors and wrapped twice, with AVX2 chosen at run
 * time.
 */
#include "filterbank/subband.h"

#include <array>
#include <cmath>
#include <cstring>

#include "filterbank/simd.h"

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

// Integer arithmetic keeps the rounding exact, and the table is built at compile time. For i = 1,
// K = -1: 1953125 + 2048 over 4096 is 477, so C[1] = -0.000000477.
constexpr std::array<double, 512> make_window() {
    std::array<double, 512> c{};
    for (int i = 0; i < 512; ++i) {
        const long long k = kWindowK[i <= 256 ? i : 512 - i] * ((i / 64) % 2 ? -1LL : 1LL);
        // k / 2^21 in units of 1e-9 is k * 1953125 / 4096; round half away from zero exactly.
        const long long num = (k < 0 ? -k : k) * 1953125LL;
        // Adding half the divisor to the magnitude and restoring the sign afterwards rounds both
        // signs alike.
        long long units = (num + 2048) / 4096;
        if (k < 0) units = -units;
        c[i] = static_cast<double>(units) / 1e9;
    }
    return c;
}

}  // namespace

constexpr std::array<double, 512> enwindow = make_window();

Filterbank::Filterbank() {
    const double pi64 = 3.14159265358979 / 64;
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 32; ++k) {
            // Entry [k][i] is cos((2i + 1) k pi / 64), rounded to nine decimals. Sixteen columns
            // are enough, because matrix() gets the outputs 16..31 by symmetry.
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

// z[i] = sum over j of xp[i + 64j] c[i + 64j], accumulated in increasing j,
// sixteen outputs at a time.
QUAVREL_INLINE void window_sums(const double* xp, const double* c, double* z) {
    // Floating-point addition is not associative, so changing the order of the sums could change
    // the last bits of the output. xp must have 512 readable values.
    for (int i = 0; i < 64; i += 16) {
        v4d a0 = splat(0.0), a1 = a0, a2 = a0, a3 = a0;
        for (int j = 0; j < 8; ++j) {
            const double* xr = xp + i + 64 * j;
            const double* cr = c + i + 64 * j;
            a0 = a0 + load(xr) * load(cr);
            a1 = a1 + load(xr + 4) * load(cr + 4);
            a2 = a2 + load(xr + 8) * load(cr + 8);
            a3 = a3 + load(xr + 12) * load(cr + 12);
        }
        store(z + i, a0);
        store(z + i + 4, a1);
        store(z + i + 8, a2);
        store(z + i + 12, a3);
    }
}

// Even and odd cosine terms in two sums per row, each in increasing k.
QUAVREL_INLINE void matrix(const double (*mt)[16], const double* y, double* out) {
    v4d a[4], b[4];
    for (int q = 0; q < 4; ++q) a[q] = b[q] = splat(0.0);
    for (int k = 0; k < 32; k += 2) {
        const v4d ye = splat(y[k]), yo = splat(y[k + 1]);
        for (int q = 0; q < 4; ++q) {
            a[q] = a[q] + load(mt[k] + 4 * q) * ye;
            b[q] = b[q] + load(mt[k + 1] + 4 * q) * yo;
        }
    }
    double as[16], bs[16];
    for (int q = 0; q < 4; ++q) {
        store(as + 4 * q, a[q]);
        store(bs + 4 * q, b[q]);
    }
    // Column 31 - i equals column i for even k and its negative for odd k, so one pair of sums
    // yields two outputs.
    for (int i = 0; i < 16; ++i) {
        out[i] = as[i] + bs[i];
        out[31 - i] = as[i] - bs[i];
    }
}

// The 32 new samples, newest first, into both copies of the queue at p.
QUAVREL_INLINE void shift_in(const Sample* s, double* x, int p) {
    typedef float v4s __attribute__((vector_size(16)));
    // The block is read from its end and each group of four is reversed: x[p] gets s[31], x[p +
    // 31] gets s[0]. The factor is 1/32768.
    for (int m = 0; m < 32; m += 4) {
        v4s in;
        std::memcpy(&in, s + 28 - m, sizeof in);
        v4d v = __builtin_convertvector(in, v4d) * 3.0517578125e-05;
        v = __builtin_shufflevector(v, v, 3, 2, 1, 0);
        store(x + p + m, v);
        // The second copy lets a window of 512 values start at any offset below 512 without
        // wrapping. With p at most 480, the last index written is 480 + 31 + 512 = 1023.
        store(x + p + m + 512, v);
    }
}

// The new block goes in first, since the window has to cover it.
QUAVREL_INLINE void window(const Sample* s, double* x, int p, const double* c, double* z) {
    shift_in(s, x, p);
    window_sums(x + p, c, z);
}

// These wrappers give the shared bodies an ordinary function to live in; the AVX2 pair below
// compiles the same bodies for that target.
void window_plain(const Sample* s, double* x, int p, const double* c, double* z) { window(s, x, p, c, z); }
void matrix_plain(const double (*mt)[16], const double* y, double* out) { matrix(mt, y, out); }
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 void window_avx2(const Sample* s, double* x, int p, const double* c, double* z) {
    window(s, x, p, c, z);
}
QUAVREL_TARGET_AVX2 void matrix_avx2(const double (*mt)[16], const double* y, double* out) { matrix(mt, y, out); }
#endif

}  // namespace

// Clears both channels to silence, as if nothing had been fed.
void Filterbank::reset() {
    for (auto& queue : x_)
        for (double& v : queue) v = 0.0;
    off_[0] = off_[1] = 0;
}

// Advances the history without computing output. Whole blocks of 32 are taken and a remainder is
// ignored: of 100 samples, 96 enter.
void Filterbank::feed(const Sample* samples, int count, int channel) {
    double* x = x_[channel];
    int p = off_[channel];
    for (int i = 0; i + 32 <= count; i += 32) {
        shift_in(samples + i, x, p);
        // The offset moves back by 32 modulo 512, so it stays a multiple of 32 and each block
        // lands just before the previous one. After 0 comes 480, and the older block is then found
        // at 512 in the second copy.
        p = (p + 480) & 511;
    }
    off_[channel] = p;
}

// Consumes 32 samples and moves the caller's cursor past them; `z` receives the 64 sums that
// filter_subband expects.
void Filterbank::window_subband(const Sample** cursor, double z[64], int channel) {
    double* x = x_[channel];
    const int p = off_[channel];
    const Sample* s = *cursor;
    *cursor = s + 32;
    // z[i] = sum over j of x[(p + i + 64j) mod 512] C[i + 64j].
#if QUAVREL_AVX2
    if (simd::avx2()) window_avx2(s, x, p, enwindow.data(), z);
    else
#endif
        window_plain(s, x, p, enwindow.data(), z);
    off_[channel] = (p + 480) & 511;
}

void Filterbank::filter_subband(const double z[64], double out[32]) const {
    double y[32];
    // Folds 64 inputs into 32 using the symmetry of cos((2i + 1)(k - 16) pi / 64): terms mirrored
    // around 16 are equal and add, those mirrored around 48 have opposite signs and subtract.
    // z[48] is left out because its cosine is zero.
    y[0] = z[16];
    for (int k = 1; k <= 16; ++k) y[k] = z[16 + k] + z[16 - k];
    for (int k = 17; k <= 31; ++k) y[k] = z[16 + k] - z[80 - k];
#if QUAVREL_AVX2
    if (simd::avx2()) matrix_avx2(mt_, y, out);
    else
#endif
        matrix_plain(mt_, y, out);
}

}  // namespace quavrel
