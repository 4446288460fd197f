// The -x decisions on their own: the frame budget they leave is what the frame
// writer then writes, intensity-coded subbands get unmerged scale factors,
// nothing changes outside joint stereo, and the scale factor refinement.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "coding/availbits.h"
#include "coding/encode.h"
#include "coding/improved.h"
#include "format/common.h"
#include "output/bitstream.h"
#include "support.h"

using namespace quavrel;
using qtest::Heap;

namespace {

struct TestStream {
    FrameHeader h;
    FrameInfo fi;
    TestStream(int table, int channels, int configured_mode) {
        h.layer = 2;
        h.bitrate_index = 10;
        h.mode = configured_mode;
        fi.header = &h;
        fi.configured_mode = configured_mode;
        qtest::load_alloc_table(fi, table, channels);
    }
    // Bits the frame writer produces for this frame (header to samples).
    long written(const ChannelBands& bit_alloc, const ChannelBands& scfsi, const ScaleIndices& scalar) {
        Heap<QuantizedSamples> subband;
        BitStream bs;
        encode_info(fi, bs);
        if (h.error_protection) encode_CRC(0, bs);
        encode_bit_alloc(bit_alloc, fi, bs);
        encode_scale(bit_alloc, scfsi, scalar, fi, bs);
        sample_encoding(*subband, bit_alloc, fi, bs);
        return static_cast<long>(bs.sstell());
    }
};

// Random SMRs and scale factor indices whose parts often differ by one or two
// steps, so that the plain selection merges them.
struct RandomFrame {
    BandValues ltmin;
    ScaleIndices scalar;
    ChannelBands scfsi;
    IntensityCoding ic;
    RandomFrame(std::mt19937& rng, const FrameInfo& fi) {
        std::uniform_real_distribution<double> smr(-20.0, 40.0), err(0.0, 1.0);
        std::uniform_int_distribution<int> base(0, 50), step(-2, 2);
        for (int ch = 0; ch < 2; ++ch)
            for (int sb = 0; sb < SBLIMIT; ++sb) {
                ltmin[ch][sb] = smr(rng);
                ic.error[ch][sb] = err(rng);
                for (ScaleIndices* s : {&scalar, &ic.scale}) {
                    int index = base(rng);
                    for (int p = 0; p < PARTS; ++p) (*s)[ch][p][sb] = static_cast<unsigned>(index += step(rng) + 2);
                }
            }
        transmission_pattern(scalar, scfsi, fi);
    }
};

unsigned equal_parts(const ScaleIndices& s, int ch, int sb) {
    const unsigned a = s[ch][0][sb], b = s[ch][1][sb], c = s[ch][2][sb];
    return a == b ? (b == c ? 2 : 1) : (b == c ? 3 : 0);
}

}  // namespace

TEST(ImprovedAllocation, JointStereoBudgetBoundAndScaleFactors) {
    std::mt19937 rng(5);
    // Tables with sblimit 27, 30, 8, 12 and the low sampling frequencies' 30.
    for (int table : {0, 1, 2, 3, 4})
        for (int protection : {0, 1})
            for (int trial = 0; trial < 40; ++trial) {
                TestStream s(table, 2, MPG_MD_JOINT_STEREO);
                s.h.error_protection = protection;
                RandomFrame f(rng, s.fi);
                const RandomFrame plain = f;
                const int budget = std::uniform_int_distribution<int>(300, 6000)(rng);
                ChannelBands bit_alloc;
                int left = budget;
                EncoderOptions opt;
                improved_bit_allocation(f.ltmin, f.ic, f.scalar, f.scfsi, bit_alloc, &left, s.fi, opt, nullptr);
                const std::string what = "table " + std::to_string(table) + " trial " + std::to_string(trial);

                // What the allocation left is exactly what the writer does not use.
                const long used = s.written(bit_alloc, f.scfsi, f.scalar);
                EXPECT_EQ(used + left, budget) << what;
                if (left < 0) {
                    for (int ch = 0; ch < 2; ++ch)
                        for (int sb = 0; sb < s.fi.sblimit; ++sb) EXPECT_EQ(bit_alloc[ch][sb], 0u) << what;
                }

                if (s.h.mode == MPG_MD_JOINT_STEREO) {
                    EXPECT_GE(s.h.mode_extension, 1) << what << ": bound 4";
                    EXPECT_EQ(s.fi.joint_bound, js_bound(s.h.mode_extension)) << what;
                } else {
                    EXPECT_EQ(s.h.mode, MPG_MD_STEREO) << what;
                    EXPECT_EQ(s.h.mode_extension, 0) << what;
                    EXPECT_EQ(s.fi.joint_bound, s.fi.sblimit) << what;
                }
                for (int ch = 0; ch < 2; ++ch)
                    for (int sb = 0; sb < s.fi.sblimit; ++sb) {
                        const bool intensity = sb >= s.fi.joint_bound;
                        const ScaleIndices& sent = intensity ? f.ic.scale : plain.scalar;
                        for (int p = 0; p < PARTS; ++p) EXPECT_EQ(f.scalar[ch][p][sb], sent[ch][p][sb]) << what;
                        EXPECT_EQ(f.scfsi[ch][sb], intensity ? equal_parts(f.ic.scale, ch, sb) : plain.scfsi[ch][sb])
                            << what << " sb " << sb;
                        if (intensity) {
                            EXPECT_EQ(bit_alloc[0][sb], bit_alloc[1][sb]) << what;
                        }
                    }
            }
}

TEST(ImprovedAllocation, OtherModesKeepTheSelectionAndTheHeader) {
    std::mt19937 rng(9);
    for (int mode : {MPG_MD_STEREO, MPG_MD_DUAL_CHANNEL, MPG_MD_MONO}) {
        const int channels = mode == MPG_MD_MONO ? 1 : 2;
        TestStream s(1, channels, mode);
        RandomFrame f(rng, s.fi);
        const RandomFrame plain = f;
        ChannelBands bit_alloc;
        const int budget = 2500;
        int left = budget;
        EncoderOptions opt;
        improved_bit_allocation(f.ltmin, f.ic, f.scalar, f.scfsi, bit_alloc, &left, s.fi, opt, nullptr);
        EXPECT_EQ(s.h.mode, mode);
        EXPECT_EQ(s.h.mode_extension, 0);
        EXPECT_EQ(s.fi.joint_bound, s.fi.sblimit);
        EXPECT_EQ(s.written(bit_alloc, f.scfsi, f.scalar) + left, budget);
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < s.fi.sblimit; ++sb) {
                EXPECT_EQ(f.scfsi[ch][sb], plain.scfsi[ch][sb]);
                for (int p = 0; p < PARTS; ++p) EXPECT_EQ(f.scalar[ch][p][sb], plain.scalar[ch][p][sb]);
            }
    }
}

TEST(RefineScaleFactors, CloserSamplesBelowTheBoundAndEachChannelsEnergyAbove) {
    TestStream s(0, 2, MPG_MD_JOINT_STEREO);
    s.fi.joint_bound = 8;
    Heap<SubbandSamples> samples;
    Heap<JointSamples> mono;
    ScaleIndices scalar = {};
    JointScale j_scale = {};
    ChannelBands scfsi = {}, bit_alloc = {};
    const double peak = multiple[20];
    // Below the bound, channel 0, 3 levels. Subband 3: one peak and small
    // samples, which the peak's scale factor quantizes to zero and one step
    // less does not. Subband 4: a square wave at the peak, one factor for all
    // parts, which is best as it is.
    // Above the bound, subband 9: shared samples in a square wave at their
    // scale factor, which 3 levels rebuild at 2/3; channel 0 is the square at
    // half the level, channel 1 at the full level.
    for (int p = 0; p < PARTS; ++p)
        for (int i = 0; i < SCALE_BLOCK; ++i) {
            const double sign = i % 2 ? 1.0 : -1.0;
            (*samples)[0][p][i][3] = i == 0 ? peak : 0.3 * peak * sign;
            (*samples)[0][p][i][4] = peak * sign;
            (*mono)[p][i][9] = peak * sign;
            (*samples)[0][p][i][9] = 0.5 * peak * sign;
            (*samples)[1][p][i][9] = peak * sign;
        }
    for (int p = 0; p < PARTS; ++p) {
        scalar[0][p][3] = scalar[0][p][4] = scalar[1][p][9] = j_scale[p][9] = 20;
        scalar[0][p][9] = 23;
    }
    scfsi[0][3] = 0;
    scfsi[0][4] = scfsi[0][9] = scfsi[1][9] = 2;
    bit_alloc[0][3] = bit_alloc[0][4] = bit_alloc[0][9] = bit_alloc[1][9] = 1;  // 3 levels
    ASSERT_EQ(s.fi.entry(3, 1).steps, 3);
    ASSERT_EQ(s.fi.entry(9, 1).steps, 3);
    Heap<SubbandSamples> copy;
    *copy.p = *samples.p;
    const SubbandSamples& before = *copy;

    refine_scale_factors(*samples, *mono, j_scale, scalar, scfsi, bit_alloc, s.fi);
    for (int p = 0; p < PARTS; ++p) {
        EXPECT_EQ(scalar[0][p][3], 21u) << p;
        EXPECT_EQ(scalar[0][p][4], 20u) << p;
        // Factors 0.75 and 1.5 of the peak: the nearest steps.
        EXPECT_EQ(scalar[0][p][9], 21u) << p;
        EXPECT_EQ(scalar[1][p][9], 18u) << p;
        for (int i = 0; i < SCALE_BLOCK; ++i) {
            // The peak is clipped to the new scale factor, nothing else moves.
            const double expect3 = i == 0 ? multiple[21] : before[0][p][i][3];
            EXPECT_EQ((*samples)[0][p][i][3], expect3);
            EXPECT_EQ((*samples)[0][p][i][4], before[0][p][i][4]);
        }
    }
    EXPECT_EQ(scfsi[0][3], 0u);
    EXPECT_EQ(scfsi[0][9], 2u);
}
