// Polyphase analysis filterbank against a direct evaluation of the standard's
// analysis (shift, window, partial sums, matrixing with exact cosines).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "analysis/filterbank.h"

using namespace quavrel;

namespace {

// Direct, unoptimised analysis of one channel.
class DirectAnalysis {
public:
    DirectAnalysis() : x_(512, 0.0) {}

    // Shifts in 32 samples (s[0] oldest) and returns the 64 partial sums.
    std::vector<double> window(const Sample* s) {
        for (int k = 511; k >= 32; --k) x_[k] = x_[k - 32];
        for (int i = 0; i < 32; ++i) x_[31 - i] = s[i] / 32768.0;  // X[0] is the newest
        std::vector<double> z(64, 0.0);
        for (int i = 0; i < 64; ++i)
            for (int j = 0; j < 8; ++j) z[i] += analysis_window[i + 64 * j] * x_[i + 64 * j];
        return z;
    }

    static std::vector<double> matrix(const std::vector<double>& z) {
        std::vector<double> out(32, 0.0);
        for (int i = 0; i < 32; ++i)
            for (int k = 0; k < 64; ++k) out[i] += std::cos((2 * i + 1) * (k - 16) * M_PI / 64) * z[k];
        return out;
    }

private:
    std::vector<double> x_;
};

std::vector<Sample> random_pcm(size_t n, uint32_t seed, int amplitude = 32767) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-amplitude - 1, amplitude);
    std::vector<Sample> v(n);
    for (auto& s : v) s = static_cast<Sample>(d(rng));
    return v;
}

}  // namespace

TEST(Filterbank, WindowCheckValuesAndSymmetry) {
    const struct {
        int i;
        double c;
    } checks[] = {{0, 0.0},          {1, -0.000000477},   {7, -0.000000954}, {64, 0.000101566},
                  {128, 0.000971317}, {192, 0.003134727}, {255, -0.035758972}, {256, 0.035780907},
                  {257, 0.035758972}, {511, 0.000000477}};
    for (const auto& c : checks) EXPECT_DOUBLE_EQ(analysis_window[c.i], c.c) << c.i;
    for (int i = 1; i <= 255; ++i) {
        const bool same = i == 64 || i == 128 || i == 192;
        EXPECT_DOUBLE_EQ(analysis_window[512 - i], same ? analysis_window[i] : -analysis_window[i]) << i;
    }
    double largest = 0.0;
    for (double c : analysis_window) largest = std::max(largest, std::fabs(c));
    EXPECT_DOUBLE_EQ(largest, analysis_window[256]);
    // Nine decimal places exactly.
    for (int i = 0; i < 512; ++i) EXPECT_NEAR(analysis_window[i] * 1e9, std::round(analysis_window[i] * 1e9), 1e-6) << i;
}

// Zeros of either sign (float input has both) give subband samples of +0,
// block by block and in runs: a partial sum may be -0, the output never.
TEST(Filterbank, ZeroInputGivesPositiveZeroOutput) {
    for (const float pattern : {0.0f, -0.0f, 1.0f}) {
        std::vector<Sample> pcm(32 * 40);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = pattern == 1.0f ? (i % 3 ? 0.0f : -0.0f) : pattern;
        auto fb = std::make_unique<Filterbank>();
        const Sample* cursor = pcm.data();
        double z[64], out[32];
        for (int call = 0; call < 40; ++call) {
            fb->window_samples(&cursor, z, call % 2);
            fb->filter_sums(z, out);
            for (double v : z) ASSERT_EQ(v, 0.0);
            for (double v : out) ASSERT_TRUE(v == 0.0 && !std::signbit(v)) << call;
        }
        EXPECT_EQ(cursor, pcm.data() + pcm.size());
        auto runs = std::make_unique<Filterbank>();
        std::vector<double> blocks(32 * 36);
        runs->analyse(pcm.data(), 36, reinterpret_cast<double (*)[32]>(blocks.data()), 0);
        for (double v : blocks) ASSERT_TRUE(v == 0.0 && !std::signbit(v));
    }
}

// A lone oldest sample lands at queue index 31 and reaches z[31] only; it
// stays in the window for 16 calls and is gone at the 17th.
TEST(Filterbank, SingleSampleEntersPartialSum31AndLeavesAfter16Calls) {
    auto fb = std::make_unique<Filterbank>();
    std::vector<Sample> pcm(32 * 17, 0);
    pcm[0] = 12345;
    const Sample* cursor = pcm.data();
    double z[64];
    fb->window_samples(&cursor, z, 0);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(z[i], i == 31 ? analysis_window[31] * 12345 / 32768.0 : 0.0) << i;
    EXPECT_EQ(cursor, pcm.data() + 32);
    for (int call = 2; call <= 17; ++call) {
        fb->window_samples(&cursor, z, 0);
        bool any = false;
        for (double v : z) any = any || v != 0.0;
        EXPECT_EQ(any, call <= 16) << "call " << call;
    }
}

TEST(Filterbank, MatchesDirectEvaluationOverManyCalls) {
    auto fb = std::make_unique<Filterbank>();
    DirectAnalysis direct;
    const std::vector<Sample> pcm = random_pcm(32 * 100, 99);
    const Sample* cursor = pcm.data();
    double z[64], out[32];
    double worst_z = 0.0, worst_out = 0.0;
    for (int call = 0; call < 100; ++call) {
        const std::vector<double> zr = direct.window(pcm.data() + 32 * call);
        fb->window_samples(&cursor, z, 0);
        for (int i = 0; i < 64; ++i) worst_z = std::max(worst_z, std::fabs(z[i] - zr[i]));
        fb->filter_sums(z, out);
        const std::vector<double> ref = DirectAnalysis::matrix(zr);
        for (int i = 0; i < 32; ++i) worst_out = std::max(worst_out, std::fabs(out[i] - ref[i]));
    }
    EXPECT_LT(worst_z, 1e-14);
    // Only the nine-place cosines of the matrix differ from the exact ones.
    EXPECT_LT(worst_out, 1e-9);
}

// The partial sums are those of the scaled samples, bit for bit (the same
// products in the same order), for samples of any size a float input gives:
// whole, fractional, tiny and subnormal ones.
TEST(Filterbank, PartialSumsAreThoseOfTheScaledSamplesExactly) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const struct {
        const char* name;
        float scale;
    } kinds[] = {{"full scale", 32768.0f}, {"fractional", 3.7f}, {"tiny", 1e-30f}, {"subnormal", 1e-40f}};
    for (const auto& kind : kinds) {
        std::vector<Sample> pcm(32 * 40);
        for (auto& v : pcm) v = unit(rng) * kind.scale;
        auto fb = std::make_unique<Filterbank>();
        DirectAnalysis direct;
        const Sample* cursor = pcm.data();
        double z[64];
        for (int call = 0; call < 40; ++call) {
            const std::vector<double> zr = direct.window(pcm.data() + 32 * call);
            fb->window_samples(&cursor, z, 1);
            for (int i = 0; i < 64; ++i) ASSERT_EQ(z[i], zr[i]) << kind.name << ", call " << call << ", sum " << i;
        }
    }
}

// A full-scale tone lands in its subband with the filter's gain, not elsewhere.
TEST(Filterbank, ToneLandsInItsSubband) {
    auto fb = std::make_unique<Filterbank>();
    const int band = 5;
    const double freq = (band + 0.5) / 64.0;  // centre of subband 5, in cycles per sample
    std::vector<Sample> pcm(32 * 64);
    for (size_t n = 0; n < pcm.size(); ++n) pcm[n] = static_cast<Sample>(std::lround(16384 * std::sin(2 * M_PI * freq * n)));
    const Sample* cursor = pcm.data();
    double z[64], out[32];
    double peak[32] = {};
    for (int call = 0; call < 64; ++call) {
        fb->window_samples(&cursor, z, 0);
        fb->filter_sums(z, out);
        if (call >= 20)
            for (int i = 0; i < 32; ++i) peak[i] = std::max(peak[i], std::fabs(out[i]));
    }
    EXPECT_NEAR(peak[band], 0.5, 0.02);
    for (int i = 0; i < 32; ++i)
        if (std::abs(i - band) > 1) { EXPECT_LT(peak[i], 1e-3) << i; }
}

TEST(Filterbank, InterleavedChannelsEqualChannelByChannel) {
    const std::vector<Sample> left = random_pcm(1152 * 3, 1), right = random_pcm(1152 * 3, 2, 1000);
    auto a = std::make_unique<Filterbank>();
    auto b = std::make_unique<Filterbank>();
    std::vector<double> inter(2 * 108 * 32), split(2 * 108 * 32);
    double z[64];
    for (int frame = 0; frame < 3; ++frame) {
        const Sample* cur[2] = {left.data() + 1152 * frame, right.data() + 1152 * frame};
        for (int slot = 0; slot < 36; ++slot)
            for (int ch = 0; ch < 2; ++ch) {
                a->window_samples(&cur[ch], z, ch);
                a->filter_sums(z, &inter[(ch * 108 + frame * 36 + slot) * 32]);
            }
        for (int ch = 0; ch < 2; ++ch) {
            const Sample* c = (ch ? right.data() : left.data()) + 1152 * frame;
            for (int slot = 0; slot < 36; ++slot) {
                b->window_samples(&c, z, ch);
                b->filter_sums(z, &split[(ch * 108 + frame * 36 + slot) * 32]);
            }
        }
    }
    EXPECT_EQ(inter, split);
}

// A run of blocks goes through in groups of four or two that share their
// loads, wherever the queue starts (every offset, after single blocks or fed
// samples) and however long the run: the same bits as one block at a time,
// and the same queue afterwards.
TEST(Filterbank, RunsOfBlocksEqualOneBlockAtATime) {
    const std::vector<Sample> pcm = random_pcm(32 * 2000, 7);
    const int runs[] = {36, 7, 1, 2, 3, 4, 5, 36, 9, 37};
    for (int lead = 0; lead <= 16; ++lead)
        for (bool fed : {false, true}) {
            const int ch = lead % 2;
            auto a = std::make_unique<Filterbank>();
            auto b = std::make_unique<Filterbank>();
            const Sample* ca = pcm.data();
            const Sample* cb = pcm.data();
            double za[64], zb[64];
            if (fed) {
                a->feed(ca, 32 * lead, ch);
                b->feed(cb, 32 * lead, ch);
                ca += 32 * lead;
                cb += 32 * lead;
            } else {
                for (int n = 0; n < lead; ++n) {
                    a->window_samples(&ca, za, ch);
                    b->window_samples(&cb, zb, ch);
                }
            }
            for (int run : runs) {
                std::vector<double> got(32 * run), want(32 * run);
                a->analyse(ca, run, reinterpret_cast<double (*)[32]>(got.data()), ch);
                ca += 32 * run;
                for (int n = 0; n < run; ++n) {
                    b->window_samples(&cb, zb, ch);
                    b->filter_sums(zb, &want[32 * n]);
                }
                ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0)
                    << "lead " << lead << (fed ? " fed" : "") << ", run " << run;
            }
            for (int n = 0; n < 17; ++n) {
                a->window_samples(&ca, za, ch);
                b->window_samples(&cb, zb, ch);
                ASSERT_EQ(std::memcmp(za, zb, sizeof za), 0) << "lead " << lead << ", block " << n << " after";
            }
        }
}
