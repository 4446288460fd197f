// The -x decisions on their own: the frame budget they leave is what the frame
// writer then writes, intensity-coded subbands get unmerged scale factors,
// nothing changes outside joint stereo, the settings that depend on the
// stream, the hole penalty's order, the shared samples of intensity coding
// and the scale factor refinement; the two-channel rules at 112 and 128 kbps;
// the subbands of a single channel at low rates that hold a signal, and the
// level its scale factors keep there; the hole penalty that remembers the
// frame before.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "bitstream/bit_writer.h"
#include "coding/bit_allocation.h"
#include "coding/frame_budget.h"
#include "coding/frame_writer.h"
#include "coding/joint_stereo.h"
#include "coding/quantize.h"
#include "coding/scale_factors.h"
#include "decisions/improved/improved_decisions.h"
#include "decisions/improved/intensity.h"
#include "decisions/improved/level_refinement.h"
#include "decisions/improved/rules.h"
#include "decisions/improved/scale_refinement.h"
#include "decisions/improved/stereo_rules.h"
#include "decisions/plain_decisions.h"
#include "decisions/vbr_bitrate.h"
#include "format/frame_header.h"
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
    long written(const ChannelBands& bit_alloc, const ChannelBands& scfsi, const ScaleIndices& scalar) {
        return qtest::frame_bits_written(fi, bit_alloc, scfsi, scalar);
    }
};

// Random SMRs and scale factor indices whose parts often differ by one or two
// steps, so that the plain selection merges them.
struct RandomFrame {
    BandValues model_smr;
    ScaleIndices scalar;
    ChannelBands scfsi;
    IntensityCoding ic;
    RandomFrame(std::mt19937& rng, const FrameInfo& fi) {
        std::uniform_real_distribution<double> smr(-20.0, 40.0), err(0.0, 1.0);
        std::uniform_int_distribution<int> base(0, 50), step(-2, 2);
        for (int ch = 0; ch < 2; ++ch)
            for (int sb = 0; sb < SBLIMIT; ++sb) {
                model_smr[ch][sb] = smr(rng);
                ic.error[ch][sb] = err(rng);
                for (ScaleIndices* s : {&scalar, &ic.scale}) {
                    int index = base(rng);
                    for (int p = 0; p < PARTS; ++p) (*s)[ch][p][sb] = static_cast<unsigned>(index += step(rng) + 2);
                }
            }
        select_scale_factors(scalar, scfsi, fi);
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
                improved_decisions(f.model_smr, f.ic, f.scalar, f.scfsi, bit_alloc, &left, s.fi, opt, 1, nullptr);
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
                    EXPECT_EQ(s.fi.joint_bound, joint_stereo_bound(s.h.mode_extension)) << what;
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

// The choice compares its noise sums with mask ratios from a series until a
// call is too close for them, then with the library's pow: every choice as
// with the library's values all along. Tables 2 and 3 end below bound 16,
// whose choice ties with stereo there (a call too close for the series);
// some frames bring SMRs beyond the series' range, equal channels or no
// intensity error at all.
TEST(ImprovedAllocation, MaskShortcutChoosesAsTheLibrarysValues) {
    std::mt19937 rng(11);
    for (int table : {0, 1, 2, 3, 4})
        for (int trial = 0; trial < 200; ++trial) {
            TestStream s(table, 2, MPG_MD_JOINT_STEREO);
            RandomFrame f(rng, s.fi);
            const int kind = trial % 4;
            for (int sb = 0; sb < SBLIMIT; ++sb) {
                if (kind == 1 && sb % 5 == 0) f.model_smr[sb % 2][sb] = sb % 3 ? 450.0 : -500.0;
                if (kind == 2) f.model_smr[1][sb] = f.model_smr[0][sb];
                if (kind == 3) f.ic.error[0][sb] = f.ic.error[1][sb] = 0.0;
            }
            const int budget = std::uniform_int_distribution<int>(300, 6000)(rng);
            struct Outcome {
                RandomFrame f;
                FrameHeader h;
                int bound, left;
                ChannelBands bit_alloc;
            };
            Outcome out[2] = {{f, s.h, 0, budget, {}}, {f, s.h, 0, budget, {}}};
            for (int shortcut = 0; shortcut < 2; ++shortcut) {
                Outcome& o = out[shortcut];
                TestStream t(table, 2, MPG_MD_JOINT_STEREO);
                EncoderOptions opt;
                improved_decisions(o.f.model_smr, o.f.ic, o.f.scalar, o.f.scfsi, o.bit_alloc, &o.left, t.fi, opt, 1,
                                   nullptr, nullptr, nullptr, shortcut == 1);
                o.h = t.h;
                o.bound = t.fi.joint_bound;
            }
            const std::string what = "table " + std::to_string(table) + " trial " + std::to_string(trial);
            EXPECT_EQ(out[1].h.mode, out[0].h.mode) << what;
            EXPECT_EQ(out[1].h.mode_extension, out[0].h.mode_extension) << what;
            EXPECT_EQ(out[1].bound, out[0].bound) << what;
            EXPECT_EQ(out[1].left, out[0].left) << what;
            EXPECT_EQ(std::memcmp(out[1].bit_alloc, out[0].bit_alloc, sizeof(ChannelBands)), 0) << what;
            EXPECT_EQ(std::memcmp(out[1].f.scalar, out[0].f.scalar, sizeof(ScaleIndices)), 0) << what;
            EXPECT_EQ(std::memcmp(out[1].f.scfsi, out[0].f.scfsi, sizeof(ChannelBands)), 0) << what;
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
        improved_decisions(f.model_smr, f.ic, f.scalar, f.scfsi, bit_alloc, &left, s.fi, opt, 1, nullptr);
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
    const double peak = scale_factor_values[20];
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
            const double expect3 = i == 0 ? scale_factor_values[21] : before[0][p][i][3];
            EXPECT_EQ((*samples)[0][p][i][3], expect3);
            EXPECT_EQ((*samples)[0][p][i][4], before[0][p][i][4]);
        }
    }
    EXPECT_EQ(scfsi[0][3], 0u);
    EXPECT_EQ(scfsi[0][9], 2u);
}

TEST(NearestIndex, AgreesWithTheLogarithmEverywhere) {
    // Around every value where the rounding moves to the next index (and
    // those beyond the range), ulp by ulp and then wider; random values over
    // many octaves; what is not a positive number.
    std::vector<double> values;
    for (int k = -6; k < MAX_SCALE_INDEX + 6; ++k) {
        const double edge = std::pow(2.0, 1.0 - (2.0 * k + 1.0) / 6.0);
        for (const double direction : {-1.0, 1.0}) {
            double v = edge;
            for (int i = 0; i < 64; ++i) values.push_back(v = std::nextafter(v, direction * HUGE_VAL));
            for (double rel = 1e-12; rel < 1e-2; rel *= 1.7) values.push_back(edge * (1.0 + direction * rel));
        }
    }
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> exponent(-40.0, 8.0);
    for (int i = 0; i < 100000; ++i) values.push_back(std::exp2(exponent(rng)));
    for (int k = 0; k < SCALE_RANGE; ++k) values.push_back(scale_factor_values[k]);
    values.insert(values.end(), {DBL_MIN, DBL_TRUE_MIN, 1e-310, DBL_MAX, HUGE_VAL, 1.0, 2.0, 4.0, 0.5});
    for (const double v : values) ASSERT_EQ(nearest_index(v), nearest_index_exact(v)) << std::hexfloat << v;
    for (const double v : {0.0, -0.0, -1.0, -HUGE_VAL, std::nan(""), -DBL_MIN})
        EXPECT_EQ(nearest_index(v), static_cast<unsigned>(MAX_SCALE_INDEX)) << v;
}

TEST(RefineScaleFactors, KeepingTheEnergyRefusesALowerFactorThatRebuildsTooLoud) {
    // 3 levels, one factor for all parts. Subband 3: a square wave at 0.3 of
    // the factor, rebuilt as silence; one step less rebuilds it at 0.53, a
    // smaller error but further from its energy. Subband 4: at 0.5, rebuilt at
    // 0.67; one step less gives 0.53, closer in both.
    const double peak = scale_factor_values[20];
    for (const bool keep : {false, true}) {
        TestStream s(0, 1, MPG_MD_MONO);
        s.fi.joint_bound = s.fi.sblimit;
        Heap<SubbandSamples> samples;
        Heap<JointSamples> mono;
        ScaleIndices scalar = {};
        JointScale j_scale = {};
        ChannelBands scfsi = {}, bit_alloc = {};
        for (int p = 0; p < PARTS; ++p)
            for (int i = 0; i < SCALE_BLOCK; ++i) {
                const double sign = i % 2 ? 1.0 : -1.0;
                (*samples)[0][p][i][3] = 0.3 * peak * sign;
                (*samples)[0][p][i][4] = 0.5 * peak * sign;
            }
        for (int sb : {3, 4}) {
            for (int p = 0; p < PARTS; ++p) scalar[0][p][sb] = 20;
            scfsi[0][sb] = 2;
            bit_alloc[0][sb] = 1;
            ASSERT_EQ(s.fi.entry(sb, 1).steps, 3);
        }
        refine_scale_factors(*samples, *mono, j_scale, scalar, scfsi, bit_alloc, s.fi, keep);
        for (int p = 0; p < PARTS; ++p) {
            EXPECT_EQ(scalar[0][p][3], keep ? 20u : 21u) << "keep " << keep << ", part " << p;
            EXPECT_EQ(scalar[0][p][4], 21u) << "keep " << keep << ", part " << p;
        }
    }
}

TEST(ImprovedAllocation, SettingsOfTheStream) {
    // bitrate_index: MPEG-1 2 = 48, 4 = 64, 5 = 80, 6 = 96, 7 = 112, 8 = 128, 10 = 192, 11 = 224, 13 = 320 kbps;
    // MPEG-2 8 = 64, 11 = 112 kbps. The table loaded has 27 subbands for MPEG-1, 30 for MPEG-2.
    struct Case {
        const char* name;
        int id, sampling_frequency, bitrate_index, channels, vbr, model;
        double hole, weight;
        double lowest_boost;  // dB of subband 0; 6 where the two lowest get the fixed boost
        int bands;            // coded_bands
        int narrowest;        // narrowest_bound_choice
        bool keeps_energy;    // refinement_keeps_energy
    } cases[] = {
        {"128k 44.1k model 1", 1, 0, 8, 2, 0, 1, 14.0, 0.1, 8.0, 27, 1, false},
        {"128k 32k model 1", 1, 2, 8, 2, 0, 1, 10.0, 0.1, 6.75, 27, 1, false},
        {"128k 48k model 2", 1, 1, 8, 2, 0, 2, 22.0, 0.1, 8.3, 27, 1, false},
        {"112k 44.1k", 1, 0, 7, 2, 0, 1, 14.0, 0.1, 8.0, 27, 0, false},
        {"112k 48k model 2", 1, 1, 7, 2, 0, 2, 22.0, 0.1, 8.3, 27, 0, false},
        {"112k 32k", 1, 2, 7, 2, 0, 1, 10.0, 0.1, 6.75, 27, 1, false},
        {"112k 22.05k", 0, 0, 11, 2, 0, 1, 0.0, 0.25, 6.0, 30, 1, false},
        {"96k 44.1k", 1, 0, 6, 2, 0, 1, 14.0, 0.25, 8.0, 27, 1, true},
        {"96k 44.1k VBR", 1, 0, 6, 2, 1, 1, 14.0, 0.25, 6.0, 27, 1, false},
        {"192k 48k", 1, 1, 10, 2, 0, 1, 14.0, 0.25, 6.0, 27, 1, false},
        {"224k 48k", 1, 1, 11, 2, 0, 1, 10.0, 0.25, 6.0, 27, 1, false},
        {"224k 48k model 2", 1, 1, 11, 2, 0, 2, 22.0, 0.25, 6.0, 27, 1, false},
        {"320k 48k model 2", 1, 1, 13, 2, 0, 2, 14.0, 0.25, 6.0, 27, 1, false},
        {"128k 44.1k VBR", 1, 0, 8, 2, 1, 1, 14.0, 0.25, 6.0, 27, 1, false},
        {"48k mono 48k", 1, 1, 2, 1, 0, 1, 14.0, 0.25, 8.3, 14, 1, true},
        {"64k mono 44.1k", 1, 0, 4, 1, 0, 1, 14.0, 0.1, 8.0, 15, 1, false},
        {"64k mono 48k model 2", 1, 1, 4, 1, 0, 2, 14.0, 0.1, 8.3, 14, 1, false},
        {"64k mono 32k", 1, 2, 4, 1, 0, 1, 14.0, 0.1, 6.75, 21, 1, false},
        {"64k mono 44.1k VBR", 1, 0, 4, 1, 1, 1, 14.0, 0.25, 6.0, 27, 1, false},
        {"80k mono 48k model 2", 1, 1, 5, 1, 0, 2, 22.0, 0.25, 6.0, 27, 1, false},
        {"192k mono 48k", 1, 1, 10, 1, 0, 1, 14.0, 0.25, 6.0, 27, 1, false},
        {"64k 22.05k", 0, 0, 8, 2, 0, 1, 0.0, 0.25, 6.0, 30, 1, false},
        {"64k mono 22.05k", 0, 0, 8, 1, 0, 1, 0.0, 0.25, 6.0, 30, 1, false},
    };
    for (const Case& c : cases) {
        TestStream s(c.id == 1 ? 0 : 4, c.channels, c.channels == 2 ? MPG_MD_JOINT_STEREO : MPG_MD_MONO);
        s.h.id = c.id;
        s.h.sampling_frequency = c.sampling_frequency;
        s.h.bitrate_index = c.bitrate_index;
        EncoderOptions opt;
        opt.vbr_mode = c.vbr;
        EXPECT_EQ(hole_penalty(s.fi, c.model), c.hole) << c.name;
        EXPECT_EQ(intensity_weight(s.fi, opt), c.weight) << c.name;
        EXPECT_EQ(coded_bands(s.fi, opt), c.bands) << c.name;
        EXPECT_EQ(narrowest_bound_choice(s.fi), c.narrowest) << c.name;
        EXPECT_EQ(refinement_keeps_energy(s.fi, opt), c.keeps_energy) << c.name;

        BandValues model_smr, smr;
        for (int ch = 0; ch < MAX_CHANNELS; ++ch)
            for (int sb = 0; sb < SBLIMIT; ++sb) model_smr[ch][sb] = 3.0 * sb - 20.0;
        served_smr(model_smr, s.fi, opt, smr);
        double boost[SBLIMIT];
        for (int sb = 0; sb < SBLIMIT; ++sb) {
            boost[sb] = smr[0][sb] - model_smr[0][sb];
            EXPECT_EQ(smr[1][sb], smr[0][sb]) << c.name;
        }
        if (c.lowest_boost == 6.0) {
            for (int sb = 0; sb < SBLIMIT; ++sb) EXPECT_EQ(boost[sb], sb < 2 ? 6.0 : 0.0) << c.name << " sb " << sb;
        } else {
            // By the width in critical bands: falling with frequency, none at the top.
            EXPECT_NEAR(boost[0], c.lowest_boost, 0.1) << c.name;
            EXPECT_GT(boost[2], 0.0) << c.name;
            for (int sb = 1; sb < SBLIMIT; ++sb) EXPECT_LE(boost[sb], boost[sb - 1]) << c.name << " sb " << sb;
            EXPECT_EQ(boost[SBLIMIT - 1], 0.0) << c.name;
        }
    }
}

TEST(ImprovedAllocation, BandLimitedFramesOfOneChannelFrom96Kbps) {
    // 48 kHz (750 Hz a subband): the signal rises above one step of 16-bit
    // PCM in subband `top` (one part of it) and nowhere above it.
    struct Case {
        const char* name;
        int bitrate_index, channels, vbr, top;
        bool limited;
    } cases[] = {
        {"96k mono, ends at 12 kHz", 6, 1, 0, 15, true},
        {"96k mono, ends at 12.75 kHz", 6, 1, 0, 16, false},
        {"192k mono, silent", 10, 1, 0, -1, true},
        {"80k mono", 5, 1, 0, 15, false},
        {"96k mono VBR", 6, 1, 1, 15, false},
        {"192k stereo", 10, 2, 0, 15, false},
    };
    for (const Case& c : cases) {
        TestStream s(0, c.channels, c.channels == 2 ? MPG_MD_JOINT_STEREO : MPG_MD_MONO);
        s.h.id = 1;
        s.h.sampling_frequency = 1;
        s.h.bitrate_index = c.bitrate_index;
        EncoderOptions opt;
        opt.vbr_mode = c.vbr;
        ScaleIndices scalar;
        for (int ch = 0; ch < MAX_CHANNELS; ++ch)
            for (int p = 0; p < PARTS; ++p)
                for (int sb = 0; sb < SBLIMIT; ++sb) scalar[ch][p][sb] = sb < c.top ? 20 : 48;
        if (c.top >= 0) scalar[0][0][c.top] = 47;
        EXPECT_EQ(band_limited(scalar, s.fi, opt), c.limited) << c.name;
    }
}

TEST(ImprovedAllocation, HolePenaltyServesAnEmptySubbandFirst) {
    // One channel: subband 0 well above its mask, subband 5 12 dB below it,
    // the rest far below. The budget holds subband 0 up to its third code
    // and not subband 5's first code besides.
    TestStream s(0, 1, MPG_MD_MONO);
    s.h.mode = MPG_MD_MONO;
    BandValues smr;
    ChannelBands scfsi;
    for (int sb = 0; sb < SBLIMIT; ++sb) {
        smr[0][sb] = sb == 0 ? 10.0 : sb == 5 ? -12.0 : -40.0;
        scfsi[0][sb] = 2;  // one scale factor: 8 bits of side information
    }
    auto cost = [&](int sb, int code) {
        const AllocEntry& e = s.fi.entry(sb, code);
        return 12 * e.group * e.bits + 8;
    };
    int fixed = 32;
    for (int sb = 0; sb < s.fi.sblimit; ++sb) fixed += s.fi.nbal(sb);
    const int budget = fixed + cost(0, 3) + cost(5, 1) - 1;
    // Without a penalty subband 0 takes every bit it can before subband 5's
    // MNR of 12 dB comes up; 14 dB put subband 5 ahead of subband 0's second
    // code. Either way the bits left over buy no other subband's first code.
    unsigned without = 0;
    for (double hole : {0.0, 14.0}) {
        ChannelBands bit_alloc;
        int left = budget;
        allocate_with_holes(smr, scfsi, bit_alloc, &left, s.fi, hole, s.fi.sblimit);
        if (hole == 0.0) {
            without = bit_alloc[0][0];
            EXPECT_GE(bit_alloc[0][0], 3u);
            EXPECT_EQ(bit_alloc[0][5], 0u);
        } else {
            EXPECT_LT(bit_alloc[0][0], without);
            EXPECT_GE(bit_alloc[0][5], 1u);
        }
        for (int sb = 0; sb < s.fi.sblimit; ++sb)
            if (sb != 0 && sb != 5) {
                EXPECT_EQ(bit_alloc[0][sb], 0u) << hole << " sb " << sb;
            }
        EXPECT_EQ(s.written(bit_alloc, scfsi, ScaleIndices{}) + left, budget) << hole;
    }
    // Subbands from `bands` up stay empty whatever their MNR, and their bits
    // go below.
    ChannelBands bit_alloc;
    int left = budget;
    allocate_with_holes(smr, scfsi, bit_alloc, &left, s.fi, 14.0, 5);
    EXPECT_EQ(bit_alloc[0][5], 0u);
    EXPECT_GT(bit_alloc[0][0], 3u);
    EXPECT_EQ(s.written(bit_alloc, scfsi, ScaleIndices{}) + left, budget);
}

TEST(HoleMemory, ByStream) {
    // bitrate_index: MPEG-1 6 = 96, 7 = 112, 8 = 128, 9 = 160, 10 = 192 kbps; MPEG-2 11 = 112 kbps.
    struct Case {
        const char* name;
        int id, bitrate_index, channels, vbr;
        bool remembers;
    } cases[] = {
        {"112k stereo", 1, 7, 2, 0, true},   {"128k stereo", 1, 8, 2, 0, true},
        {"160k stereo", 1, 9, 2, 0, true},   {"96k stereo", 1, 6, 2, 0, false},
        {"192k stereo", 1, 10, 2, 0, false}, {"128k stereo VBR", 1, 8, 2, 1, false},
        {"128k mono", 1, 8, 1, 0, false},    {"112k stereo MPEG-2", 0, 11, 2, 0, false},
    };
    for (const Case& c : cases) {
        TestStream s(c.id == 1 ? 0 : 4, c.channels, c.channels == 2 ? MPG_MD_JOINT_STEREO : MPG_MD_MONO);
        s.h.id = c.id;
        s.h.bitrate_index = c.bitrate_index;
        EncoderOptions opt;
        opt.vbr_mode = c.vbr;
        EXPECT_EQ(remembers_holes(s.fi, opt), c.remembers) << c.name;
    }
}

TEST(HoleMemory, SubbandsCodedBeforeStayCodedAndEmptyOnesEmpty) {
    // Joint stereo at 44.1 kHz, random frames: at 128 kbps, with the frame
    // before's codes, the subbands it coded are coded more often than without
    // them and those it left empty less often; at 192 kbps they change
    // nothing. The budget stays exact.
    std::mt19937 rng(23);
    int coded[2][2] = {};  // [without, with the codes before][subbands coded before, left empty]
    for (int trial = 0; trial < 200; ++trial) {
        ChannelBands previous = {};
        for (int ch = 0; ch < 2; ++ch)
            for (int sb = 0; sb < SBLIMIT; ++sb) previous[ch][sb] = rng() % 2 ? 1u + rng() % 4 : 0u;
        const RandomFrame start(rng, TestStream(0, 2, MPG_MD_JOINT_STEREO).fi);
        const int budget = std::uniform_int_distribution<int>(1500, 3000)(rng);
        for (const int bitrate_index : {8, 10}) {
            ChannelBands codes[2];
            for (int with = 0; with < 2; ++with) {
                TestStream s(0, 2, MPG_MD_JOINT_STEREO);
                s.h.id = 1;
                s.h.bitrate_index = bitrate_index;
                RandomFrame f = start;
                EncoderOptions opt;
                int left = budget;
                improved_decisions(f.model_smr, f.ic, f.scalar, f.scfsi, codes[with], &left, s.fi, opt, 1, nullptr,
                                   nullptr, with ? &previous : nullptr);
                const std::string what = "trial " + std::to_string(trial) + " index " + std::to_string(bitrate_index);
                EXPECT_EQ(s.written(codes[with], f.scfsi, f.scalar) + left, budget) << what;
                for (int ch = 0; ch < 2; ++ch)
                    for (int sb = 0; sb < s.fi.sblimit; ++sb) {
                        if (bitrate_index == 8) coded[with][previous[ch][sb] > 0 ? 0 : 1] += codes[with][ch][sb] > 0;
                        if (bitrate_index == 10 && with) {
                            EXPECT_EQ(codes[1][ch][sb], codes[0][ch][sb]) << what;
                        }
                    }
            }
        }
    }
    EXPECT_GT(coded[1][0], coded[0][0]);
    EXPECT_LT(coded[1][1], coded[0][1]);
}

TEST(ImprovedAllocation, SignalBandsEndAtTheLastSubbandAboveRounding) {
    // One channel at 48 kHz: subbands 0 to 5 hold a signal in one part each
    // (index 47, just above one step of 16-bit PCM, in subband 5); subbands
    // 6 to 9 only rounding noise (index 48 and quieter).
    ScaleIndices scalar;
    for (int p = 0; p < PARTS; ++p)
        for (int sb = 0; sb < SBLIMIT; ++sb) scalar[0][p][sb] = scalar[1][p][sb] = sb < 6 ? 52 : sb < 8 ? 48 : 63;
    for (int sb = 0; sb < 6; ++sb) scalar[0][sb % PARTS][sb] = sb == 5 ? 47 : 10;
    ScaleIndices silent;
    for (int p = 0; p < PARTS; ++p)
        for (int sb = 0; sb < SBLIMIT; ++sb) silent[0][p][sb] = silent[1][p][sb] = 50;
    // bitrate_index: 4 = 64, 5 = 80, 6 = 96 kbps.
    struct Case {
        const char* name;
        int id, bitrate_index, channels, vbr, bands, expect, expect_silent;
    } cases[] = {
        {"64k mono", 1, 4, 1, 0, 14, 6, 0},
        {"80k mono", 1, 5, 1, 0, 27, 6, 0},
        {"80k mono, fewer bands", 1, 5, 1, 0, 4, 4, 0},
        {"96k mono", 1, 6, 1, 0, 27, 27, 27},
        {"64k mono VBR", 1, 4, 1, 1, 27, 27, 27},
        {"64k mono 24k", 0, 8, 1, 0, 30, 30, 30},
        {"128k joint stereo", 1, 8, 2, 0, 27, 27, 27},
    };
    for (const Case& c : cases) {
        TestStream s(c.id == 1 ? 0 : 4, c.channels, c.channels == 2 ? MPG_MD_JOINT_STEREO : MPG_MD_MONO);
        s.h.id = c.id;
        s.h.sampling_frequency = 1;
        s.h.bitrate_index = c.bitrate_index;
        EncoderOptions opt;
        opt.vbr_mode = c.vbr;
        EXPECT_EQ(signal_bands(scalar, s.fi, opt, c.bands), c.expect) << c.name;
        EXPECT_EQ(signal_bands(silent, s.fi, opt, c.bands), c.expect_silent) << c.name;
    }
}

TEST(SharedSignal, PrincipalMixOfTheChannelsPerPart) {
    // Channel 1 as a multiple of channel 0 (or channel 0 silent), and the
    // shared samples as a multiple of the louder channel.
    struct Case {
        const char* name;
        double left, right;  // of the signal, per part
        double shared;       // expected, of the signal
    } cases[] = {
        {"equal", 1.0, 1.0, 1.0},
        {"right silent", 1.0, 0.0, 1.0},
        {"left silent", 0.0, 0.8, 0.8},
        {"opposite phase", 1.0, -1.0, 1.0},
        {"opposite, right louder", -0.5, 1.0, 1.0},
        {"panned left", 1.0, 0.5, 1.25 / 1.5},  // weights 2/3 and 1/3
        {"panned right", 0.5, 1.0, 1.25 / 1.5},
        {"silence", 0.0, 0.0, 0.0},
    };
    Heap<SubbandSamples> samples;
    Heap<JointSamples> shared;
    JointScale j_scale = {};
    const int sblimit = 27;
    // Case k in subband k, part p: the signal varies by part and sample.
    for (int k = 0; k < static_cast<int>(std::size(cases)); ++k)
        for (int p = 0; p < PARTS; ++p)
            for (int i = 0; i < SCALE_BLOCK; ++i) {
                const double x = 0.01 * (p + 1) * std::sin(0.7 * i + k);
                (*samples)[0][p][i][k] = cases[k].left * x;
                (*samples)[1][p][i][k] = cases[k].right * x;
            }
    // Subband 20: the channels trade places from part to part.
    for (int p = 0; p < PARTS; ++p)
        for (int i = 0; i < SCALE_BLOCK; ++i) (*samples)[p % 2][p][i][20] = 0.02 * std::cos(0.3 * i);
    MixEnergies energies;
    shared_signal(*samples, *shared, j_scale, 0, sblimit, energies);
    for (int k = 0; k < static_cast<int>(std::size(cases)); ++k)
        for (int p = 0; p < PARTS; ++p) {
            double peak = 0.0;
            for (int i = 0; i < SCALE_BLOCK; ++i) {
                const double x = 0.01 * (p + 1) * std::sin(0.7 * i + k);
                EXPECT_NEAR((*shared)[p][i][k], cases[k].shared * x, 1e-12) << cases[k].name << " part " << p;
                peak = std::max(peak, std::fabs((*shared)[p][i][k]));
            }
            EXPECT_EQ(j_scale[p][k], scale_index(peak)) << cases[k].name;
        }
    for (int p = 0; p < PARTS; ++p)
        for (int i = 0; i < SCALE_BLOCK; ++i)
            EXPECT_NEAR((*shared)[p][i][20], (*samples)[p % 2][p][i][20], 1e-15) << "part " << p;
    // Equal channels (subband 0) take the library's direction for their sums, bit for bit.
    for (int p = 0; p < PARTS; ++p) {
        double ll = 0.0;
        for (int i = 0; i < SCALE_BLOCK; ++i) ll += (*samples)[0][p][i][0] * (*samples)[0][p][i][0];
        const double angle = 0.5 * std::atan2(2.0 * ll, ll - ll);
        double a = std::cos(angle), b = std::sin(angle);
        const double sum = a + b;
        a /= sum;
        b /= sum;
        for (int i = 0; i < SCALE_BLOCK; ++i) {
            const double x = (*samples)[0][p][i][0];
            EXPECT_EQ((*shared)[p][i][0], a * x + b * x) << "part " << p << " sample " << i;
        }
    }
}

TEST(StereoRules, ByStream) {
    // bitrate_index (MPEG-1): 6 = 96, 7 = 112, 8 = 128, 9 = 160 kbps; sampling_frequency 0 = 44.1, 1 = 48, 2 = 32 kHz.
    struct Case {
        const char* name;
        int sampling_frequency, bitrate_index, channels, vbr, model;
        double hole;         // stereo_hole_penalty of an `otherwise` of 10 dB
        unsigned tolerance;  // shared_part_tolerance
    } cases[] = {
        {"112k 32k", 2, 7, 2, 0, 1, 14.0, 1},        {"128k 32k", 2, 8, 2, 0, 1, 14.0, 0},
        {"128k 32k model 2", 2, 8, 2, 0, 2, 10.0, 0}, {"112k 44.1k", 0, 7, 2, 0, 1, 10.0, 1},
        {"128k 48k model 2", 1, 8, 2, 0, 2, 10.0, 1}, {"96k 32k", 2, 6, 2, 0, 1, 10.0, 0},
        {"160k 32k", 2, 9, 2, 0, 1, 10.0, 0},        {"160k 44.1k", 0, 9, 2, 0, 1, 10.0, 0},
        {"128k 32k VBR", 2, 8, 2, 1, 1, 10.0, 0},    {"128k 44.1k VBR", 0, 8, 2, 1, 1, 10.0, 0},
        {"128k mono 32k", 2, 8, 1, 0, 1, 10.0, 0},   {"112k mono 44.1k", 0, 7, 1, 0, 1, 10.0, 0},
    };
    for (const Case& c : cases) {
        TestStream s(0, c.channels, c.channels == 2 ? MPG_MD_JOINT_STEREO : MPG_MD_MONO);
        s.h.id = 1;
        s.h.sampling_frequency = c.sampling_frequency;
        s.h.bitrate_index = c.bitrate_index;
        EncoderOptions opt;
        opt.vbr_mode = c.vbr;
        EXPECT_EQ(stereo_hole_penalty(s.fi, opt, c.model, 10.0), c.hole) << c.name;
        EXPECT_EQ(shared_part_tolerance(s.fi, opt), c.tolerance) << c.name;
    }
}

TEST(StereoRules, SharedPartsOneStepApartAreSentAsOne) {
    struct Case {
        unsigned s0, s1, s2;
        unsigned exact, one_step;  // shared_scfsi with tolerance 0 and 1
    } cases[] = {
        {10, 10, 10, 2, 2}, {10, 11, 10, 0, 2}, {10, 11, 12, 0, 1}, {12, 11, 10, 0, 1}, {10, 12, 12, 3, 3},
        {10, 12, 13, 0, 3}, {10, 11, 13, 0, 1}, {10, 12, 14, 0, 0}, {10, 10, 12, 1, 1}, {14, 12, 11, 0, 3},
    };
    ScaleIndices indices = {};
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        const int sb = static_cast<int>(k);
        indices[1][0][sb] = c.s0;
        indices[1][1][sb] = c.s1;
        indices[1][2][sb] = c.s2;
        EXPECT_EQ(shared_scfsi(indices, 1, sb, 0), c.exact) << "case " << k;
        EXPECT_EQ(shared_scfsi(indices, 1, sb, 0), equal_parts_scfsi(indices, 1, sb)) << "case " << k;
        EXPECT_EQ(shared_scfsi(indices, 1, sb, 1), c.one_step) << "case " << k;
    }

    // merge_shared_parts: the selection information from the bound up, and one
    // index per group of parts, the mean of theirs; the subbands below the
    // bound, and everything with tolerance 0, as they were.
    TestStream s(0, 2, MPG_MD_JOINT_STEREO);
    s.fi.joint_bound = 4;
    ScaleIndices scalar;
    ChannelBands scfsi;
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < SBLIMIT; ++sb) {
            scfsi[ch][sb] = 0;
            for (int p = 0; p < PARTS; ++p) scalar[ch][p][sb] = 40;
        }
    merge_shared_parts(indices, scalar, scfsi, s.fi, 0);
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < SBLIMIT; ++sb) EXPECT_EQ(scfsi[ch][sb], 0u);
    merge_shared_parts(indices, scalar, scfsi, s.fi, 1);
    // Cases 4 to 9, in subbands 4 to 9.
    const unsigned merged[][3] = {{10, 12, 12}, {10, 13, 13}, {11, 11, 13}, {10, 12, 14}, {10, 10, 12}, {14, 12, 12}};
    for (int sb = 0; sb < s.fi.sblimit; ++sb) {
        EXPECT_EQ(scfsi[0][sb], sb < 4 ? 0u : 2u) << "sb " << sb;  // channel 0's indices are all 0 from the bound up
        EXPECT_EQ(scfsi[1][sb], sb < 4 ? 0u : shared_scfsi(indices, 1, sb, 1)) << "sb " << sb;
        for (int p = 0; p < PARTS; ++p) {
            const unsigned expected = sb < 4 ? 40u : sb < 10 ? merged[sb - 4][p] : 0u;
            EXPECT_EQ(scalar[1][p][sb], expected) << "sb " << sb << " part " << p;
        }
    }
}

TEST(StereoRules, MergedSharedPartsKeepTheBudgetExact) {
    // At 112 kbps the shared subbands are allocated and sent with parts one
    // step apart as one: what the allocation leaves is what the writer does
    // not use, and the frame's selection information is shared_scfsi's.
    std::mt19937 rng(11);
    int one_step = 0;  // shared subbands whose parts one step apart are sent as one
    for (int protection : {0, 1})
        for (int trial = 0; trial < 60; ++trial) {
            TestStream s(0, 2, MPG_MD_JOINT_STEREO);
            s.h.id = 1;
            s.h.bitrate_index = 7;
            s.h.error_protection = protection;
            RandomFrame f(rng, s.fi);
            const RandomFrame plain = f;
            const int budget = std::uniform_int_distribution<int>(1500, 3500)(rng);
            ChannelBands bit_alloc;
            int left = budget;
            EncoderOptions opt;
            improved_decisions(f.model_smr, f.ic, f.scalar, f.scfsi, bit_alloc, &left, s.fi, opt, 1, nullptr);
            const std::string what = "trial " + std::to_string(trial);
            EXPECT_EQ(s.written(bit_alloc, f.scfsi, f.scalar) + left, budget) << what;
            for (int ch = 0; ch < 2; ++ch)
                for (int sb = s.fi.joint_bound; sb < s.fi.sblimit; ++sb) {
                    const unsigned pattern = shared_scfsi(plain.ic.scale, ch, sb, 1);
                    EXPECT_EQ(f.scfsi[ch][sb], pattern) << what << " sb " << sb;
                    one_step += pattern != equal_parts_scfsi(plain.ic.scale, ch, sb);
                    if (pattern == 2) {
                        EXPECT_EQ(f.scalar[ch][1][sb], f.scalar[ch][0][sb]) << what;
                        EXPECT_EQ(f.scalar[ch][2][sb], f.scalar[ch][0][sb]) << what;
                    }
                }
        }
    EXPECT_GT(one_step, 100);
}

TEST(RefineKeptLevel, OneChannelKeepsTheLevelOfCoarselyCodedSubbands) {
    TestStream s(0, 1, MPG_MD_MONO);
    Heap<SubbandSamples> samples;
    ScaleIndices scalar = {};
    ChannelBands scfsi = {}, bit_alloc = {};
    const double peak = scale_factor_values[20];
    // 3 levels. Subband 3: a peak, the rest a square wave at 0.23 of it,
    // which the peak's factor (the one of least squared error) rebuilds as
    // zero: two steps smaller rebuild it, and clip the peak. Subband 4: a
    // square wave at the peak, which its own factor rebuilds best.
    for (int p = 0; p < PARTS; ++p)
        for (int i = 0; i < SCALE_BLOCK; ++i) {
            const double sign = i % 2 ? 1.0 : -1.0;
            (*samples)[0][p][i][3] = i == 0 ? peak : 0.23 * peak * sign;
            (*samples)[0][p][i][4] = peak * sign;
        }
    for (int p = 0; p < PARTS; ++p) scalar[0][p][3] = scalar[0][p][4] = 20;
    scfsi[0][3] = 0;
    scfsi[0][4] = 2;
    bit_alloc[0][3] = bit_alloc[0][4] = 1;
    ASSERT_EQ(s.fi.entry(3, 1).steps, 3);
    Heap<SubbandSamples> copy;
    *copy.p = *samples.p;
    const SubbandSamples& before = *copy;

    refine_kept_level(*samples, scalar, scfsi, bit_alloc, s.fi);
    for (int p = 0; p < PARTS; ++p) {
        EXPECT_EQ(scalar[0][p][3], 22u) << p;
        EXPECT_EQ(scalar[0][p][4], 20u) << p;
        for (int i = 0; i < SCALE_BLOCK; ++i) {
            const double expect3 = i == 0 ? scale_factor_values[22] : before[0][p][i][3];
            EXPECT_EQ((*samples)[0][p][i][3], expect3);
            EXPECT_EQ((*samples)[0][p][i][4], before[0][p][i][4]);
        }
    }
    EXPECT_EQ(scfsi[0][3], 0u);
}

TEST(RefineKeptLevel, OnlyOneChannelAtLowBitrates) {
    // bitrate_index: MPEG-1 4 = 64, 6 = 96, 7 = 112 kbps; MPEG-2 8 = 64.
    struct Case {
        const char* name;
        int id, bitrate_index, channels, vbr;
        bool kept;
    } cases[] = {
        {"64k mono", 1, 4, 1, 0, true},     {"96k mono", 1, 6, 1, 0, true},
        {"112k mono", 1, 7, 1, 0, false},   {"64k mono VBR", 1, 4, 1, 1, false},
        {"96k stereo", 1, 6, 2, 0, false},  {"64k mono MPEG-2", 0, 8, 1, 0, false},
    };
    for (const Case& c : cases) {
        TestStream s(c.id == 1 ? 0 : 4, c.channels, c.channels == 2 ? MPG_MD_JOINT_STEREO : MPG_MD_MONO);
        s.h.id = c.id;
        s.h.sampling_frequency = 1;
        s.h.bitrate_index = c.bitrate_index;
        EncoderOptions opt;
        opt.vbr_mode = c.vbr;
        EXPECT_EQ(keeps_level(s.fi, opt), c.kept) << c.name;
    }
}
