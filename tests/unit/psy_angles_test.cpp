// Model 2's angles and exponentials in lanes: the approximations stay within the bounds the
// lanes rely on (cos and sin on every float argument, in the disabled test),
// and the phases and unpredictabilities are the library's floats bit for bit,
// including the lines whose float the bound cannot settle.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "analysis/fast_angles.h"
#include "analysis/model2.h"
#include "support.h"

using namespace quavrel;

namespace {

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The largest distance of the approximations from the library's cos and sin
// over the floats of magnitude up to kAngleRange, by `stride` bit patterns.
double sin_cos_distance(std::uint32_t stride) {
    return qtest::over_floats(0.0f, static_cast<float>(kAngleRange), stride, [](const float* f, int n) {
        std::vector<double> x, s(2 * n), c(2 * n);
        for (int i = 0; i < n; ++i) {
            x.push_back(f[i]);
            x.push_back(-f[i]);
        }
        approx_sin_cos(x.data(), s.data(), c.data(), 2 * n);
        double worst = 0.0;
        for (int i = 0; i < 2 * n; ++i) {
            worst = std::max(worst, std::fabs(s[i] - std::sin(x[i])));
            worst = std::max(worst, std::fabs(c[i] - std::cos(x[i])));
        }
        return worst;
    });
}

class Angles : public ::testing::Test {
protected:
    void SetUp() override {
        if (!angle_lanes_active()) GTEST_SKIP() << "the lanes do not run here";
    }
};

}  // namespace

TEST_F(Angles, SinCosStayWithinTheirBound) {
    // A quarter of the bound, as the start-up check asks.
    EXPECT_LE(sin_cos_distance(97), kSinCosBound / 4);
}

TEST_F(Angles, DISABLED_SinCosStayWithinTheirBoundOnEveryFloat) {
    EXPECT_LE(sin_cos_distance(1), kSinCosBound / 4);
}

TEST_F(Angles, Atan2StaysFarWithinItsBoundInEveryQuadrant) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> octave(-30, 30);
    double worst = 0.0;
    for (int i = 0; i < 2000000; ++i) {
        const double y = static_cast<float>(std::ldexp(unit(rng), octave(rng)));
        // Every seventh pair near the diagonal, where the octants meet.
        const double x = i % 7 ? static_cast<float>(std::ldexp(unit(rng), octave(rng)))
                               : static_cast<float>(y * (1.0 + 1e-7 * unit(rng)));
        if (x == 0.0 && y == 0.0) continue;
        worst = std::max(worst, std::fabs(approx_atan2(y, x) - std::atan2(y, x)));
    }
    EXPECT_LE(worst, kAtan2Bound / 1000);
    // The axes and signed zeros, exactly as the library.
    const double edges[][2] = {{0.0, 1.0}, {-0.0, 1.0}, {0.0, -1.0}, {-0.0, -1.0}, {1.0, 0.0},
                               {-1.0, 0.0}, {1.0, -0.0}, {-1.0, -0.0}, {1.0, 1.0}, {-1.0, -1.0},
                               {1e-30, 1e30}, {1e30, -1e-30}};
    for (const auto& e : edges) EXPECT_EQ(approx_atan2(e[0], e[1]), std::atan2(e[0], e[1])) << e[0] << ", " << e[1];
    EXPECT_TRUE(std::signbit(approx_atan2(-0.0, 1.0)));
}

TEST_F(Angles, PhasesAreTheLibrarysFloats) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    constexpr int n = 1 << 20;
    constexpr float kFloor = 0.0005f;
    std::vector<float> a(n), b(n), e(n), lanes(n), plain(n);
    for (int i = 0; i < n; ++i) {
        const float scale = std::ldexp(1.0f, static_cast<int>(rng() % 24) - 16);
        a[i] = unit(rng) * scale;
        // On an axis, on a diagonal (b = a puts the phase next to 0, where
        // floats are dense and the bound often cannot settle it), or anywhere.
        b[i] = i % 5 == 0 ? 0.0f : i % 5 == 1 ? (i % 2 ? a[i] : -a[i]) : unit(rng) * scale;
        if (i % 11 == 0) a[i] = i % 2 ? 0.0f : -0.0f;
        e[i] = (a[i] * a[i] + b[i] * b[i]) * 0.5f;
    }
    line_phases(a.data(), b.data(), e.data(), kFloor, lanes.data(), n);
    const bool was = set_angle_lanes(false);
    line_phases(a.data(), b.data(), e.data(), kFloor, plain.data(), n);
    set_angle_lanes(was);
    int bad = 0;
    for (int i = 0; i < n; ++i) {
        const float ref = e[i] < kFloor ? 0.0f
                                        : static_cast<float>(std::atan2(-static_cast<double>(a[i]), static_cast<double>(b[i])) +
                                                             0.7853981);
        bad += !same_bits(lanes[i], ref) || !same_bits(plain[i], ref);
    }
    EXPECT_EQ(bad, 0);
}

TEST_F(Angles, UnpredictabilitiesAreTheLibrarysFloats) {
    using detail::MODEL2_LINES;
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<float> mag(0.0f, 100.0f), ang(-12.0f, 12.0f), unit(-1.0f, 1.0f);
    int bad = 0;
    for (int round = 0; round < 400; ++round) {
        float rn[MODEL2_LINES], ph[MODEL2_LINES], lanes[MODEL2_LINES], plain[MODEL2_LINES];
        detail::LineTerms t;
        for (int j = 0; j < MODEL2_LINES; ++j) {
            rn[j] = mag(rng);
            ph[j] = ang(rng);
            t.rp[j] = mag(rng);
            t.pp[j] = ang(rng);
            switch (j % 9) {
            case 0: t.rp[j] = 0.0f; break;                      // no prediction
            case 1: rn[j] = t.rp[j] = 0.0f; break;              // nothing at all
            case 2: ph[j] = 0.0f; break;                        // a floored line's phase
            case 3: t.pp[j] = 40.0f * unit(rng); break;         // beyond the approximations
            case 4:                                             // nearly exact predictions
                t.rp[j] = rn[j] * (1.0f + 1e-6f * unit(rng));
                t.pp[j] = ph[j] + 1e-6f * unit(rng);
                break;
            case 5: t.rp[j] = -t.rp[j]; break;                  // a falling magnitude predicted below 0
            default: break;
            }
        }
        detail::LineTerms t2 = t;
        detail::line_unpredictabilities(rn, ph, t, lanes);
        const bool was = set_angle_lanes(false);
        detail::line_unpredictabilities(rn, ph, t2, plain);
        set_angle_lanes(was);
        for (int j = 0; j < MODEL2_LINES; ++j) {
            const float ref = detail::unpredictability(rn[j], ph[j], t.rp[j], t.pp[j]);
            if ((!same_bits(lanes[j], ref) || !same_bits(plain[j], ref)) && ++bad <= 5)
                ADD_FAILURE() << "line " << j << ": " << lanes[j] << " / " << plain[j] << " instead of " << ref;
        }
    }
    EXPECT_EQ(bad, 0);
}

namespace {

// The largest relative distance of the exp approximation from the library's
// over model 2's arguments -v * 0.2302585093, v every `stride`th float with
// the argument within kExpRange.
double exp_distance(std::uint32_t stride) {
    return qtest::over_floats(0.0f, static_cast<float>(kExpRange / 0.2302585093), stride, [](const float* f, int n) {
        double worst = 0.0;
        for (int i = 0; i < n; ++i)
            for (const float v : {f[i], -f[i]}) {
                const double x = -v * 0.2302585093;
                if (std::fabs(x) > kExpRange) continue;
                const double ref = std::exp(x);
                worst = std::max(worst, std::fabs(approx_exp(x) - ref) / ref);
            }
        return worst;
    });
}

}  // namespace

TEST_F(Angles, ExpStaysFarWithinItsBound) { EXPECT_LE(exp_distance(1009), kExpBound / 100); }

TEST_F(Angles, DISABLED_ExpStaysFarWithinItsBoundOnEveryFloat) { EXPECT_LE(exp_distance(1), kExpBound / 100); }

TEST_F(Angles, ExpsAreTheLibrarysFloats) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> arg(-120.0, 10.0);
    std::vector<double> x;
    for (int i = 0; i < 1 << 20; ++i) x.push_back(i % 3 ? arg(rng) : -static_cast<float>(arg(rng) * 4.3) * 0.2302585093);
    // Beyond the range, where floats overflow and underflow, and zeros.
    for (double e : {0.0, -0.0, 88.7, 88.73, -103.3, -103.28, -745.2, 701.0, -701.0, 1e10, -1e10}) x.push_back(e);
    x.push_back(1.0);  // a tail
    std::vector<float> lanes(x.size()), plain(x.size());
    float_exps(x.data(), lanes.data(), static_cast<int>(x.size()));
    const bool was = set_angle_lanes(false);
    float_exps(x.data(), plain.data(), static_cast<int>(x.size()));
    set_angle_lanes(was);
    int bad = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const float ref = static_cast<float>(std::exp(x[i]));
        if ((!same_bits(lanes[i], ref) || !same_bits(plain[i], ref)) && ++bad <= 5)
            ADD_FAILURE() << x[i] << ": " << lanes[i] << " instead of " << ref;
    }
    EXPECT_EQ(bad, 0);
}
