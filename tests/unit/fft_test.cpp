// Hartley transform and its power/phase conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/fft.h"

using namespace quavrel;

namespace {

// Checks a Hartley transform and the power and phase values made from it against references built
// here. A direct double-precision sum is compared within a tolerance, and a plain scalar version
// of the butterflies is compared bit for bit. After that, inputs with known spectra fix the scale,
// the sign of the phases, the 0.0005 floor and which output lines get written. The transform works
// in place, so tests that compare against a reference hand it a copy. Literal lines such as 512
// and 1014 assume a block of 1024 samples.
constexpr int N = FFT_SIZE;
const double kPi = std::acos(-1.0);

// Direct Hartley sum in double precision.
std::vector<double> direct_hartley(const std::vector<float>& x) {
    std::vector<double> h(N);
    for (int k = 0; k < N; ++k) {
        double s = 0.0;
        for (int j = 0; j < N; ++j) {
            // Reducing j * k modulo N first keeps the angle within one turn. For j = k = 1023 the
            // product 1046529 leaves 1, so the angle is 2 pi / 1024 instead of about a thousand
            // turns that would cost precision.
            const double a = 2.0 * kPi * ((static_cast<long>(j) * k) % N) / N;
            s += x[j] * (std::cos(a) + std::sin(a));
        }
        h[k] = s;
    }
    return h;
}

std::vector<float> wave(double (*fn)(double), int bin, double amplitude = 1.0) {
    std::vector<float> x(N);
    for (int j = 0; j < N; ++j) x[j] = static_cast<float>(amplitude * fn(2.0 * kPi * bin * j / N));
    return x;
}

// The transform as plain radix-4 butterflies, one line at a time: the
// order of operations the lanes and fused passes must keep, bit for bit.
std::vector<float> scalar_hartley(std::vector<float> f) {
    // Bit-reversal permutation. b steps through the reversed values of a by carrying from the top
    // bit downwards: a = 1, 2, 3 gives b = 512, 256, 768. Swapping only when a < b exchanges each
    // pair once; without the test the second visit would undo the first.
    for (int a = 0, b = 0; a < N; ++a) {
        if (a < b) std::swap(f[a], f[b]);
        int bit = N >> 1;
        for (; b & bit; bit >>= 1) b ^= bit;
        b |= bit;
    }
    // First stage, on groups of four, where the factors are only 1 and -1 and no multiplication is
    // needed.
    for (int m = 0; m < N; m += 4) {
        const float s0 = f[m] + f[m + 1], d0 = f[m] - f[m + 1], s1 = f[m + 2] + f[m + 3], d1 = f[m + 2] - f[m + 3];
        f[m] = s0 + s1;
        f[m + 1] = d0 + d1;
        f[m + 2] = s0 - s1;
        f[m + 3] = d0 - d1;
    }
    // k = 2, 4, 6, 8 gives quarter lengths k1 of 4, 16, 64, 256 and blocks k4 of 16, 64, 256,
    // 1024. With the stage above these make the five radix-4 stages of a 1024-point block.
    for (int k = 2; k <= 8; k += 2) {
        const int k1 = 1 << k, k2 = 2 * k1, k3 = k2 + k1, k4 = 2 * k2, kx = k1 / 2;
        // The step angle is one turn divided by k4: for k = 2 it is pi / 8, a sixteenth of a turn.
        const float tc = static_cast<float>(std::cos(kPi / std::ldexp(1.0, k + 1)));
        const float ts = static_cast<float>(std::sin(kPi / std::ldexp(1.0, k + 1)));
        for (int b = 0; b < N; b += k4) {
            float* a = &f[b];
            const float s0 = a[0] + a[k1], d0 = a[0] - a[k1], s1 = a[k2] + a[k3], d1 = a[k2] - a[k3];
            a[0] = s0 + s1;
            a[k1] = d0 + d1;
            a[k2] = s0 - s1;
            a[k3] = d0 - d1;
            // The middle of each quarter, where cosine and sine are equal and the rotation shrinks
            // to a factor of sqrt(2).
            float* g = a + kx;
            const float gs = g[0] + g[k1], gd = g[0] - g[k1];
            // The literal is a double, so the product is formed in double and rounded to float
            // once. A float literal could change the last bit and fail the exact comparison.
            const float r2 = static_cast<float>(1.4142135623730951 * g[k2]);
            const float r3 = static_cast<float>(1.4142135623730951 * g[k3]);
            g[0] = gs + r2;
            g[k1] = gd + r3;
            g[k2] = gs - r2;
            g[k3] = gd - r3;
            // The rotation is advanced by a float recurrence from one i to the next. Its rounding
            // errors are part of the expected bits, so calling cos and sin for each i would not be
            // equivalent.
            float c1 = 1.0f, sn1 = 0.0f;
            for (int i = 1; i < kx; ++i) {
                const float t0 = c1;
                c1 = t0 * tc - sn1 * ts;
                sn1 = t0 * ts + sn1 * tc;
                const float c2 = c1 * c1 - sn1 * sn1, sn2 = 2.0f * (c1 * sn1);
                float* fi = a + i;
                float* gi = a + k1 - i;
                // Lines i and k1 - i are worked as a pair, since the Hartley rotation mixes
                // mirrored lines. Their eight inputs are read before the first write below, which
                // lets the results go back in place.
                float bb = sn2 * fi[k1] - c2 * gi[k1], aa = c2 * fi[k1] + sn2 * gi[k1];
                const float f1 = fi[0] - aa, f0 = fi[0] + aa, g1 = gi[0] - bb, g0 = gi[0] + bb;
                bb = sn2 * fi[k3] - c2 * gi[k3];
                aa = c2 * fi[k3] + sn2 * gi[k3];
                const float f3 = fi[k2] - aa, f2 = fi[k2] + aa, g3 = gi[k2] - bb, g2 = gi[k2] + bb;
                bb = sn1 * f2 - c1 * g3;
                aa = c1 * f2 + sn1 * g3;
                fi[k2] = f0 - aa;
                fi[0] = f0 + aa;
                gi[k3] = g1 - bb;
                gi[k1] = g1 + bb;
                bb = c1 * g2 - sn1 * f3;
                aa = sn1 * g2 + c1 * f3;
                gi[k2] = g0 - aa;
                gi[0] = g0 + aa;
                fi[k3] = f1 - bb;
                fi[k1] = f1 + bb;
            }
        }
    }
    return f;
}

// Plain functions of double, so that wave can take them by pointer without choosing among the
// overloads of std::cos and std::sin.
double cosine(double a) { return std::cos(a); }
double sine(double a) { return std::sin(a); }

}  // namespace

TEST(Fht, MatchesDirectHartleySumOnRandomBlocks) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int trial = 0; trial < 4; ++trial) {
        std::vector<float> x(N);
        for (float& v : x) v = u(rng);
        const std::vector<double> want = direct_hartley(x);
        std::vector<float> got = x;
        fht(got.data());
        double worst = 0.0;
        for (int k = 0; k < N; ++k) worst = std::max(worst, std::fabs(got[k] - want[k]));
        // Coefficients are around sqrt(N) ~ 18 here; single precision over
        // five radix-4 stages keeps the error near 1e-5.
        EXPECT_LT(worst, 2e-4) << "trial " << trial;
    }
}

TEST(Fht, GivesThePlainButterfliesBits) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int trial = 0; trial < 20; ++trial) {
        // A spread of scales, and an impulse (every line from one input).
        std::vector<float> x(N, 0.0f);
        // Trial 0 is the impulse; the others scale the noise from 2^-9 at trial 1 to 2^9 at trial
        // 19.
        if (trial == 0) x[1] = 1.0f;
        else for (float& v : x) v = std::ldexp(u(rng), trial - 10);
        const std::vector<float> want = scalar_hartley(x);
        std::vector<float> got = x;
        fht(got.data());
        // Comparing bytes is stricter than comparing values: 0.0 and -0.0 would differ here.
        ASSERT_EQ(0, std::memcmp(got.data(), want.data(), sizeof(float) * N)) << "trial " << trial;
    }
}

TEST(Fht, CosineAndSineAtBin10) {
    std::vector<float> c = wave(cosine, 10);
    fht(c.data());
    EXPECT_NEAR(c[10], 512.0, 1e-3);
    EXPECT_NEAR(c[1014], 512.0, 1e-3);

    std::vector<float> s = wave(sine, 10);
    fht(s.data());
    EXPECT_NEAR(s[10], 512.0, 1e-3);
    EXPECT_NEAR(s[1014], -512.0, 1e-3);
    for (int k = 0; k < N; ++k) {
        if (k != 10 && k != 1014) { EXPECT_NEAR(s[k], 0.0, 1e-3) << k; }
    }
}

TEST(Fft, BinTenPowerAndPhases) {
    std::vector<float> energy(N), phase(N);
    std::vector<float> c = wave(cosine, 10);
    fft(c.data(), energy.data(), phase.data(), N);
    // Power is half the sum of the squares of a line and its mirror: (512^2 + 512^2) / 2 = 262144.
    EXPECT_NEAR(energy[10], 262144.0, 262144.0 * 1e-5);
    EXPECT_NEAR(phase[10], 0.0, 1e-5);
    EXPECT_EQ(energy[1014], energy[10]);

    std::vector<float> s = wave(sine, 10);
    fft(s.data(), energy.data(), phase.data(), N);
    EXPECT_NEAR(energy[10], 262144.0, 262144.0 * 1e-5);
    EXPECT_NEAR(phase[10], -kPi / 2, 1e-5);
    EXPECT_NEAR(phase[1014], kPi / 2, 1e-5);
    EXPECT_EQ(phase[1014], -phase[10]);

    // fft2 gives the same power below the mirror.
    std::vector<float> s2 = wave(sine, 10), energy2(N);
    fft2(s2.data(), energy2.data(), N);
    for (int k = 0; k <= N / 2; ++k) {
        // Lines at the floor are left out because fft raises them to 0.0005 while fft2 reports the
        // power as it is.
        if (energy[k] > 0.0005f) { EXPECT_EQ(energy2[k], energy[k]) << k; }
    }
}

TEST(Fft, ConstantBlockHasOnlyDc) {
    std::vector<float> x(N, 0.25f), energy(N, -1.0f);
    fft2(x.data(), energy.data(), N);
    EXPECT_FLOAT_EQ(x[0], 256.0f);  // the block now holds the Hartley coefficients
    EXPECT_FLOAT_EQ(energy[0], 65536.0f);
    for (int k = 1; k <= N / 2; ++k) EXPECT_LT(energy[k], 1e-6f) << k;
}

TEST(Fft, ZeroBlockFloorsAndMirror) {
    // The fills of -1 and 7 are values the transforms would not produce here, so a line left
    // unwritten shows up.
    std::vector<float> x(N, 0.0f), energy(N, -1.0f), phase(N, 7.0f);
    fft(x.data(), energy.data(), phase.data(), N);
    EXPECT_EQ(energy[0], 0.0f);
    EXPECT_EQ(energy[512], 0.0f);
    EXPECT_EQ(phase[0], 7.0f);  // never written
    EXPECT_EQ(phase[512], 0.0f);
    for (int k = 1; k < N; ++k) {
        if (k == 512) continue;
        EXPECT_EQ(energy[k], 0.0005f) << k;
        EXPECT_EQ(phase[k], 0.0f) << k;
    }

    std::vector<float> y(N, 0.0f), energy2(N, -1.0f);
    fft2(y.data(), energy2.data(), N);
    for (int k = 0; k <= N / 2; ++k) EXPECT_EQ(energy2[k], 0.0f) << k;
    for (int k = N / 2 + 1; k < N; ++k) EXPECT_EQ(energy2[k], -1.0f) << k;  // not written
}

TEST(Fft, NyquistLineHasNoFloorAndPhaseZeroOrPi) {
    // Alternating samples: all power at line 512.
    for (float sign : {1.0f, -1.0f}) {
        std::vector<float> x(N), energy(N), phase(N);
        // The sum is 1024 * 1e-5 = 0.01024 and its square 1.048576e-4. Flipping the sign leaves
        // the power alone and turns the phase from 0 to pi.
        for (int j = 0; j < N; ++j) x[j] = (j % 2 ? -1e-5f : 1e-5f) * sign;
        fft(x.data(), energy.data(), phase.data(), N);
        EXPECT_NEAR(energy[512], 1.048576e-4, 1e-9);  // below 0.0005, kept
        EXPECT_NEAR(phase[512], sign > 0 ? 0.0 : kPi, 1e-6);
    }
}

TEST(Fft, FloorAppliesBelowHalfAThousandth) {
    // A cosine at bin 3 of amplitude a gives energy (512 a)^2 there.
    for (double a : {0.00004, 0.00005}) {
        std::vector<float> x = wave(cosine, 3, a), energy(N), phase(N);
        fft(x.data(), energy.data(), phase.data(), N);
        const double e = 512.0 * a * 512.0 * a;
        if (e < 0.0005) {
            EXPECT_EQ(energy[3], 0.0005f);
            EXPECT_EQ(phase[3], 0.0f);
        } else {
            EXPECT_NEAR(energy[3], e, e * 1e-4);
            EXPECT_NEAR(phase[3], 0.0, 1e-4);
        }
    }
}
