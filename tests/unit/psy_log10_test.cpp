// The four-lane log10 and log give the C library's bits: on every float the
// models' values can take (a stride of them by default, all of them in the
// disabled test), on arbitrary doubles, and on the values the lanes hand back
// to the library.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include "analysis/fast_log10.h"
#include "support.h"

using quavrel::log10_exact;
using quavrel::log_exact;

using Lanes = void (*)(const double*, double*, int);
using Library = double (*)(double);

namespace {

// Floats from `from` to FLT_MAX by `stride` bit patterns: whether any differs
// from the library's.
bool any_float_differs(float from, std::uint32_t stride, Lanes lanes = log10_exact,
                       Library library = [](double x) { return std::log10(x); }) {
    return qtest::over_floats(from, FLT_MAX, stride, [&](const float* f, int n) {
               std::vector<double> in(f, f + n), out(n);
               lanes(in.data(), out.data(), n);
               for (int i = 0; i < n; ++i) {
                   const double ref = library(in[i]);
                   if (std::memcmp(&ref, &out[i], sizeof ref) != 0) return 1.0;
               }
               return 0.0;
           }) != 0.0;
}

}  // namespace

TEST(Logarithms, LineEnergiesGetTheLibrarysBits) {
    if (!quavrel::log10_lanes_active()) GTEST_SKIP() << "the four-lane build does not run here";
    // A prime stride visits every table interval and both branches many times.
    EXPECT_FALSE(any_float_differs(1e-20f, 61));
    // log from the least normal float up.
    EXPECT_FALSE(any_float_differs(1.17549435e-38f, 61, log_exact, [](double x) { return std::log(x); }));
}

TEST(Logarithms, DISABLED_EveryFloatAboveTheFloorGetsTheLibrarysBits) {
    if (!quavrel::log10_lanes_active()) GTEST_SKIP() << "the four-lane build does not run here";
    EXPECT_FALSE(any_float_differs(1e-20f, 1));
    EXPECT_FALSE(any_float_differs(1.17549435e-38f, 1, log_exact, [](double x) { return std::log(x); }));
}

TEST(Logarithms, ArbitraryDoublesAndEdgesGetTheLibrarysBits) {
    std::vector<double> in;
    std::uint64_t s = 0x243f6a8885a308d3ull;
    for (int i = 0; i < 1 << 20; ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Any bit pattern, and mantissas around 1 (the near-one branch).
        std::uint64_t u = i % 2 ? s : 0x3fe0000000000000ull + (s >> 11) % 0x20000000000000ull;
        double d;
        std::memcpy(&d, &u, sizeof d);
        in.push_back(d);
    }
    const double edges[] = {0.0, -0.0, -1.0, 1.0, 2.0, 0.5, 0.9375, 1.0644531249999998, 1.064453125,
                            DBL_MIN, DBL_MIN / 2, DBL_TRUE_MIN, DBL_MAX, std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                            1e-20, 3.0517578125e-05, 32768.0};
    for (double e : edges) in.push_back(e);
    // Edges in every lane position, and a tail shorter than four.
    for (int rot = 0; rot < 3; ++rot) in.push_back(edges[rot]);
    const struct {
        Lanes lanes;
        Library library;
    } functions[] = {{log10_exact, [](double x) { return std::log10(x); }},
                     {log_exact, [](double x) { return std::log(x); }}};
    for (const auto& f : functions) {
        std::vector<double> out(in.size());
        f.lanes(in.data(), out.data(), static_cast<int>(in.size()));
        long bad = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            const double ref = f.library(in[i]);
            if (std::isnan(ref) && std::isnan(out[i])) continue;
            if (std::memcmp(&ref, &out[i], sizeof ref) != 0 && ++bad <= 5)
                ADD_FAILURE() << std::hexfloat << in[i] << ": " << out[i] << " instead of " << ref;
        }
        EXPECT_EQ(bad, 0);
    }
}

// The models take their logarithms in place, values near 1 (a branch of its
// own) and library cases among the others, over more than one chunk.
TEST(Logarithms, InPlace) {
    std::vector<double> v;
    for (int i = 0; i < 1500; ++i) v.push_back(i % 5 == 0 ? 1.0 + (i % 7) * 0.01 : i % 11 == 0 ? 0.0 : 1.5 * i + 0.25);
    for (const Lanes f : {log10_exact, log_exact}) {
        std::vector<double> got = v, want(v.size());
        for (size_t i = 0; i < v.size(); ++i) want[i] = f == log10_exact ? std::log10(v[i]) : std::log(v[i]);
        f(got.data(), got.data(), static_cast<int>(got.size()));
        EXPECT_EQ(0, std::memcmp(got.data(), want.data(), sizeof(double) * v.size()));
    }
}
