/*
 * Turns a block of real samples into a power spectrum, with or without phases, by way of an
 * in-place Hartley transform. The swap table is built at compile time and the twiddle table on
 * first use; fht reorders the samples, then merges blocks four at a time. fft and fft2 both run
 * fht on their input, so x holds transform values afterwards, and then combine mirrored bins k and
 * n - k. Since fht covers FFT_SIZE values whatever n is, n has to equal FFT_SIZE.
 */
#include "psycho/fft.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

namespace quavrel {

namespace {

constexpr int kBits = 10;  // log2(FFT_SIZE)

struct SwapPair {
    uint16_t a, b;
};

// Bit-reversal exchanges: every index whose reversed value is smaller, in
// increasing order, so each pair is swapped once.
constexpr int kSwapCount = 496;
// Of the 1024 indices 32 read the same in both directions; the other 992 form 496 pairs, which
// fill the table exactly.
constexpr std::array<SwapPair, kSwapCount> make_k1k2tab() {
    std::array<SwapPair, kSwapCount> tab{};
    int n = 0;
    for (int a = 0; a < FFT_SIZE; ++a) {
        int b = 0;
        for (int bit = 0; bit < kBits; ++bit)
            if (a & (1 << bit)) b |= 1 << (kBits - 1 - bit);
        if (b < a) tab[n++] = {static_cast<uint16_t>(a), static_cast<uint16_t>(b)};
    }
    return tab;
}
constexpr std::array<SwapPair, kSwapCount> k1k2tab = make_k1k2tab();
static_assert(k1k2tab[0].a == 32 && k1k2tab[0].b == 16);
static_assert(k1k2tab[kSwapCount - 1].a == 1022 && k1k2tab[kSwapCount - 1].b == 511);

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

void fht(float* f) {
    for (const SwapPair& p : k1k2tab) std::swap(f[p.a], f[p.b]);

    // First pass: 4-point transforms on neighbouring values. The four stages below then grow the
    // blocks from 4 to 16, 64, 256 and 1024.
    for (int g = 0; g < FFT_SIZE; g += 4) {
        const float s0 = f[g] + f[g + 1], d0 = f[g] - f[g + 1];
        const float s1 = f[g + 2] + f[g + 3], d1 = f[g + 2] - f[g + 3];
        f[g] = s0 + s1;
        f[g + 1] = d0 + d1;
        f[g + 2] = s0 - s1;
        f[g + 3] = d0 - d1;
    }

    const Twiddles& tw = twiddles();
    for (int k = 2; k <= 8; k += 2) {
        const int k1 = 1 << k, k2 = k1 << 1, k3 = k2 + k1, k4 = k2 << 1, kx = k1 >> 1;

        for (int b = 0; b < FFT_SIZE; b += k4) {
            float* a = f + b;
            const float s0 = a[0] + a[k1], d0 = a[0] - a[k1];
            const float s1 = a[k2] + a[k3], d1 = a[k2] - a[k3];
            a[0] = s0 + s1;
            a[k1] = d0 + d1;
            a[k2] = s0 - s1;
            a[k3] = d0 - d1;

            // At i = kx the mirrored pointers fi and gi of the loop below would meet on one
            // element, so this middle position is handled apart, with the sqrt(2) its 45-degree
            // angle leaves.
            float* g = f + b + kx;
            const float gs = g[0] + g[k1], gd = g[0] - g[k1];
            const float r2 = static_cast<float>(kSqrt2 * g[k2]);
            const float r3 = static_cast<float>(kSqrt2 * g[k3]);
            g[0] = gs + r2;
            g[k1] = gd + r3;
            g[k2] = gs - r2;
            g[k3] = gd - r3;
        }

        // Twiddle factors by rotation, so the transform makes no trigonometric call.
        const float tc = tw.cos_[k], ts = tw.sin_[k];
        float c1 = 1.0f, s1 = 0.0f;
        for (int i = 1; i < kx; ++i) {
            // The old cosine is saved because the new sine needs it too.
            const float t = c1;
            c1 = t * tc - s1 * ts;
            s1 = t * ts + s1 * tc;
            // Double-angle formulas: c2 and s2 belong to twice the angle of c1 and s1.
            const float c2 = c1 * c1 - s1 * s1;
            const float s2 = 2.0f * (c1 * s1);
            for (int b = 0; b < FFT_SIZE; b += k4) {
                float* fi = f + b + i;
                float* gi = f + b + k1 - i;
                float bb = s2 * fi[k1] - c2 * gi[k1];
                float aa = c2 * fi[k1] + s2 * gi[k1];
                const float f1 = fi[0] - aa, f0 = fi[0] + aa;
                const float g1 = gi[0] - bb, g0 = gi[0] + bb;
                bb = s2 * fi[k3] - c2 * gi[k3];
                aa = c2 * fi[k3] + s2 * gi[k3];
                const float f3 = fi[k2] - aa, f2 = fi[k2] + aa;
                const float g3 = gi[k2] - bb, g2 = gi[k2] + bb;
                bb = s1 * f2 - c1 * g3;
                aa = c1 * f2 + s1 * g3;
                // All eight inputs have been read by now, so the results can overwrite them.
                fi[k2] = f0 - aa;
                fi[0] = f0 + aa;
                gi[k3] = g1 - bb;
                gi[k1] = g1 + bb;
                bb = c1 * g2 - s1 * f3;
                aa = s1 * g2 + c1 * f3;
                gi[k2] = g0 - aa;
                gi[0] = g0 + aa;
                fi[k3] = f1 - bb;
                fi[k1] = f1 + bb;
            }
        }
    }
}

void fft(float* x, float* energy, float* phase, int n) {
    constexpr float kFloor = 0.0005f;
    const int half = n / 2;
    fht(x);
    energy[0] = x[0] * x[0];
    for (int k = 1; k < half; ++k) {
        // Half the sum of both squares is the power of bin k: 3 and 4 give 12.5.
        const float a = x[k], b = x[n - k];
        const float e = (a * a + b * b) * 0.5f;
        if (e < kFloor) {
            // Weak bins get a fixed energy and phase 0 without calling atan2; bins 0 and half
            // bypass this floor.
            energy[k] = kFloor;
            phase[k] = 0.0f;
        } else {
            energy[k] = e;
            // The offset is 0.7853981, a little short of pi/4, and part of
            // the defined output.
            phase[k] = static_cast<float>(std::atan2(-static_cast<double>(a), static_cast<double>(b)) +
                                          0.7853981);
        }
    }
    // Bin half is its own mirror, so its value is squared alone, without the factor 0.5.
    energy[half] = x[half] * x[half];
    phase[half] = static_cast<float>(std::atan2(0.0, static_cast<double>(x[half])));
    // The spectrum of real input is symmetric: with n = 1024, bin 513 takes the energy of bin 511
    // and its negated phase.
    for (int k = 1; k < half; ++k) {
        energy[half + k] = energy[half - k];
        phase[half + k] = -phase[half - k];
    }
}

// Fills energy[0..half] only, with neither floor nor mirrored upper half.
void fft2(float* x, float* energy, int n) {
    const int half = n / 2;
    fht(x);
    energy[0] = x[0] * x[0];
    for (int k = 1; k < half; ++k) {
        const float a = x[k], b = x[n - k];
        energy[k] = (b * b + a * a) * 0.5f;
    }
    energy[half] = x[half] * x[half];
}

}  // namespace quavrel
