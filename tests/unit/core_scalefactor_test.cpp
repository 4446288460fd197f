// Scale factor indices, their largest value per subband, the joint-stereo mid
// signal and the scale factor selection information.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "coding/bit_allocation.h"
#include "coding/frame_writer.h"
#include "coding/joint_stereo.h"
#include "coding/quantize.h"
#include "coding/scale_factors.h"
#include "decisions/plain_decisions.h"
#include "decisions/vbr_bitrate.h"
#include "format/frame_header.h"
#include "support.h"

using namespace quavrel;
using qtest::Heap;

namespace {

// The rule itself: the largest j with m <= scale_factor_values[j]; 0 when m exceeds them all.
unsigned linear_index(double m) {
    // Starts at the smallest table value and stops at the first that is not below m. For m = 0.9,
    // entry 4 (about 0.794) is too small and entry 3 (1.0) fits, so the result is 3. Zero gives 63
    // at once.
    for (int j = 63; j >= 0; --j)
        if (m <= scale_factor_values[j]) return static_cast<unsigned>(j);
    return 0;
}

// A minimal description with counts only; no header or allocation table is set, so it suits just
// the functions that need neither. The joint bound equals sblimit, which leaves no shared
// subbands.
FrameInfo info(int channels, int sblimit) {
    FrameInfo fi;
    fi.channels = channels;
    fi.sblimit = sblimit;
    fi.joint_bound = sblimit;
    return fi;
}

}  // namespace

TEST(ScaleFactors, TableValues) {
    EXPECT_EQ(scale_factor_values[0], 2.0);
    EXPECT_EQ(scale_factor_values[3], 1.0);
    EXPECT_EQ(scale_factor_values[62], 0.00000120155435);
    EXPECT_EQ(scale_factor_values[63], 1E-20);
    // Three steps halve the value: entry 3 is 1.0 and entry 6 is 0.5. Entry 63 is excluded because
    // it stands for silence and does not follow this progression. The tolerance is half a unit of
    // the fourteenth decimal plus a little slack.
    for (int i = 0; i < 63; ++i) {
        const double exact = std::pow(2.0, 1.0 - i / 3.0);
        EXPECT_NEAR(scale_factor_values[i], exact, 0.51e-14) << i;
        EXPECT_DOUBLE_EQ(scale_factor_values[i], std::round(exact * 1e14) / 1e14) << i;
        // The values must fall strictly, or "the largest index that still covers m" would not be
        // the tightest fit.
        if (i > 0) { EXPECT_LT(scale_factor_values[i], scale_factor_values[i - 1]); }
    }
}

TEST(ScaleFactors, IndexEqualsTheLinearRule) {
    std::vector<double> values = {0.0, 1E-21, 1E-20, 2E-20, 1E-7, 2.0, 2.0000001, 3.0, 1e9, INFINITY};
    // Surrounds each table value with its nearest neighbours, where an error in the comparison
    // would change the index.
    for (int j = 0; j < 64; ++j) {
        const double v = scale_factor_values[j];
        for (double m : {v, std::nextafter(v, 0.0), std::nextafter(v, 10.0), v * (1 + 1e-9), v * (1 - 1e-9)})
            values.push_back(m);
    }
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> exponent(-22.0, 0.5);
    // Draws the exponent evenly, so tiny values are tested as often as large ones, from 1e-22 up
    // to about 3.16.
    for (int i = 0; i < 20000; ++i) values.push_back(std::pow(10.0, exponent(rng)));
    // The first and last value of every 1/16 of a binade (the index is looked
    // up by a value's top 16 bits), from below silence's to above 2.
    for (uint64_t top = std::bit_cast<uint64_t>(1e-21) >> 48; top <= std::bit_cast<uint64_t>(4.0) >> 48; ++top)
        values.insert(values.end(), {std::bit_cast<double>(top << 48), std::bit_cast<double>(((top + 1) << 48) - 1)});
    for (double m : values) ASSERT_EQ(scale_index(m), linear_index(m)) << m;

    // The edges named by the rule.
    for (int j = 1; j < 63; ++j) {
        EXPECT_EQ(scale_index(scale_factor_values[j]), static_cast<unsigned>(j));
        // The smallest step above a table value must move to the next larger scale factor: just
        // above 1.0 the index is 2, not 3, or the sample would exceed its scale factor.
        EXPECT_EQ(scale_index(std::nextafter(scale_factor_values[j], 10.0)), static_cast<unsigned>(j - 1));
    }
    EXPECT_EQ(scale_index(0.0), 63u);
    EXPECT_EQ(scale_index(3.0), 0u);
}

TEST(ScaleFactors, IndicesTakeTheLargestMagnitudeOfEachPart) {
    Heap<SubbandSamples> samples;
    Heap<ScaleIndices> indices;
    // 77 lies outside the valid indices 0 to 63, so entries that were not written can be told
    // apart.
    for (auto& ch : *indices)
        for (auto& part : ch)
            for (auto& v : part) v = 77;  // untouched marker
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> d(-1.9, 1.9);
    // The noise stays below 0.0019, so the planted sample of about -0.63 is clearly the peak of
    // its part. Being negative, it also shows that the magnitude counts and not the signed value.
    for (auto& ch : *samples)
        for (auto& part : ch)
            for (auto& slot : part)
                for (auto& v : slot) v = d(rng) * 1e-3;
    // Subband 2, second 12-sample block: one large negative sample equal to a table value.
    (*samples)[0][1][7][2] = -scale_factor_values[5];
    // Subband 3, third block: silence.
    for (int s = 0; s < 12; ++s) (*samples)[0][2][s][3] = 0.0;

    const int sblimit = 8;
    // Asks for one channel and 8 subbands; the marker must survive in the subbands from 8 on and
    // in all of channel 1.
    scale_factor_indices(*samples, *indices, 1, sblimit);
    for (int p = 0; p < 3; ++p)
        for (int sb = 0; sb < 32; ++sb) {
            if (sb >= sblimit) {
                EXPECT_EQ((*indices)[0][p][sb], 77u);
                continue;
            }
            double m = 0.0;
            for (int s = 0; s < 12; ++s) m = std::max(m, std::fabs((*samples)[0][p][s][sb]));
            EXPECT_EQ((*indices)[0][p][sb], linear_index(m)) << p << " " << sb;
        }
    EXPECT_EQ((*indices)[0][1][2], 5u);
    EXPECT_EQ((*indices)[0][2][3], 63u);
    for (int p = 0; p < 3; ++p)
        for (int sb = 0; sb < 32; ++sb) EXPECT_EQ((*indices)[1][p][sb], 77u);  // one channel only
}

TEST(ScaleFactors, LargestScaleFactorsTakeTheSmallestIndexAndSilencesUnusedBands) {
    ScaleIndices scalar = {};
    // The pattern wraps at 64 so that the smallest index is not tied to one part: for channel 0,
    // subband 1 has 7, 20, 33 and subband 8 has 56, 5, 18.
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb)
            for (int p = 0; p < 3; ++p) scalar[ch][p][sb] = static_cast<unsigned>((sb * 7 + p * 13 + ch * 5) % 64);
    for (int channels : {1, 2}) {
        BandValues max_sc;
        // No scale factor is negative, so -1.0 marks entries that were left alone.
        for (auto& row : max_sc)
            for (auto& v : row) v = -1.0;
        const FrameInfo fi = info(channels, 12);
        largest_scale_factors(scalar, fi, max_sc);
        for (int ch = 0; ch < 2; ++ch)
            for (int sb = 0; sb < 32; ++sb) {
                // The silent value is expected in both channels from subband 12 on, even when only
                // one channel is in use. Below that, the smallest index gives the largest scale
                // factor.
                if (sb >= 12)
                    EXPECT_EQ(max_sc[ch][sb], 1E-20) << channels << " " << ch << " " << sb;
                else if (ch < channels)
                    EXPECT_EQ(max_sc[ch][sb],
                              scale_factor_values[std::min({scalar[ch][0][sb], scalar[ch][1][sb], scalar[ch][2][sb]})]);
                else
                    EXPECT_EQ(max_sc[ch][sb], -1.0) << "channel 1 below sblimit is not touched";
            }
    }
}

TEST(ScaleFactors, AverageChannelsIsTheMeanBelowSblimit) {
    Heap<SubbandSamples> sb;
    Heap<JointSamples> j;
    // 9.0 marks the output, so that entries from subband 20 on can be shown to be untouched.
    for (auto& part : *j)
        for (auto& slot : part)
            for (auto& v : slot) v = 9.0;
    for (int p = 0; p < 3; ++p)
        for (int s = 0; s < 12; ++s)
            for (int b = 0; b < 32; ++b) {
                (*sb)[0][p][s][b] = 0.1 * (p + 1) + s * 0.01 + b;
                (*sb)[1][p][s][b] = -0.3 * s + b * 0.5;
            }
    average_channels(*sb, *j, 20);
    for (int p = 0; p < 3; ++p)
        for (int s = 0; s < 12; ++s)
            for (int b = 0; b < 32; ++b)
                EXPECT_EQ((*j)[p][s][b], b < 20 ? ((*sb)[0][p][s][b] + (*sb)[1][p][s][b]) * 0.5 : 9.0);
}

TEST(ScaleFactors, SelectionCases) {
    struct Case {
        unsigned in[3];
        unsigned scfsi;
        unsigned out[3];
    };
    // The digits in the row comments name the part whose index each part takes over, and 4 stands
    // for the smallest of the three: {5, 9, 8} with 133 becomes {5, 8, 8}, and {10, 12, 11} with
    // 444 becomes {10, 10, 10}.
    const Case cases[] = {
        {{10, 10, 10}, 2, {10, 10, 10}},  // 111
        {{5, 9, 9}, 3, {5, 9, 9}},        // 122
        {{9, 8, 10}, 2, {8, 8, 8}},       // 222
        {{10, 12, 11}, 2, {10, 10, 10}},  // 444
        {{20, 10, 30}, 0, {20, 10, 30}},  // 123
        {{5, 9, 8}, 3, {5, 8, 8}},        // 133
        {{9, 10, 14}, 1, {9, 9, 14}},     // 113
        {{10, 10, 9}, 2, {9, 9, 9}},      // 333
        {{12, 10, 11}, 2, {10, 10, 10}},  // 222: s1 takes over
        {{13, 12, 11}, 2, {11, 11, 11}},  // 333
        {{10, 11, 9}, 2, {9, 9, 9}},      // 444 with s2 smaller
        {{63, 10, 10}, 3, {63, 10, 10}},  // silent first part: 122
        {{63, 63, 63}, 2, {63, 63, 63}},
        {{0, 63, 0}, 0, {0, 63, 0}},
    };
    for (const Case& c : cases) {
        ScaleIndices scalar = {};
        ChannelBands scfsi = {};
        // Uses the last channel and the last subband within info(2, 5), so a loop that ends one
        // too early would miss the case.
        for (int p = 0; p < 3; ++p) scalar[1][p][4] = c.in[p];
        const FrameInfo fi = info(2, 5);
        select_scale_factors(scalar, scfsi, fi);
        EXPECT_EQ(scfsi[1][4], c.scfsi) << c.in[0] << " " << c.in[1] << " " << c.in[2];
        for (int p = 0; p < 3; ++p) EXPECT_EQ(scalar[1][p][4], c.out[p]) << c.in[0] << " " << c.in[1] << " " << c.in[2];
    }
}

// Over all index triples: the merged indices never raise an index (no sample
// exceeds its sent scale factor) and agree with what scfsi sends.
TEST(ScaleFactors, SelectionInvariants) {
    for (unsigned a = 0; a < 20; ++a)
        for (unsigned b = 0; b < 20; ++b)
            for (unsigned c = 0; c < 20; ++c) {
                ScaleIndices scalar = {};
                ChannelBands scfsi = {};
                scalar[0][0][0] = a;
                scalar[0][1][0] = b;
                scalar[0][2][0] = c;
                const FrameInfo fi = info(1, 1);
                select_scale_factors(scalar, scfsi, fi);
                const unsigned s0 = scalar[0][0][0], s1 = scalar[0][1][0], s2 = scalar[0][2][0];
                // A smaller index is a larger scale factor. Merging may therefore lower an index
                // but not raise it, or samples of that part could exceed the factor sent for them.
                ASSERT_LE(s0, a);
                ASSERT_LE(s1, b);
                ASSERT_LE(s2, c);
                // The writer drops indices according to scfsi, so the parts it leaves out must
                // hold the same index as the one sent: 1 ties parts 0 and 1, 3 ties parts 1 and 2,
                // and 2 ties all three. With 0 nothing may have changed.
                switch (scfsi[0][0]) {
                    case 0: ASSERT_TRUE(s0 == a && s1 == b && s2 == c); break;
                    case 1: ASSERT_EQ(s0, s1); break;
                    case 2: ASSERT_TRUE(s0 == s1 && s1 == s2); break;
                    case 3: ASSERT_EQ(s1, s2); break;
                    default: FAIL() << scfsi[0][0];
                }
                // Equal neighbours are always merged.
                if (a == b && b == c) { ASSERT_EQ(scfsi[0][0], 2u); }
            }
}

TEST(ScaleFactors, SelectionTouchesOnlyChannelsAndBandsInUse) {
    ScaleIndices scalar = {};
    ChannelBands scfsi = {};
    for (auto& ch : scalar)
        for (auto& part : ch)
            for (auto& v : part) v = 40;
    for (int sb = 0; sb < 32; ++sb) {
        scalar[0][2][sb] = 38;  // (40, 40, 38): 333
        scalar[1][0][sb] = 30;  // would be merged if channel 1 were looked at
    }
    // 9 is not a valid scfsi, which ranges from 0 to 3, so it marks entries that were not written.
    for (auto& row : scfsi)
        for (auto& v : row) v = 9;
    const FrameInfo fi = info(1, 6);
    select_scale_factors(scalar, scfsi, fi);
    // In the six subbands in use (40, 40, 38) becomes 38 throughout with scfsi 2. From subband 6
    // on, and in channel 1, the starting values must remain.
    for (int sb = 0; sb < 32; ++sb) {
        EXPECT_EQ(scfsi[0][sb], sb < 6 ? 2u : 9u) << sb;
        EXPECT_EQ(scfsi[1][sb], 9u);
        EXPECT_EQ(scalar[1][0][sb], 30u);
        EXPECT_EQ(scalar[0][1][sb], sb < 6 ? 38u : 40u);
        EXPECT_EQ(scalar[0][0][sb], sb < 6 ? 38u : 40u);
    }
}
