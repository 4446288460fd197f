// The kernels with a plain x86-64 build and an AVX2 build: both builds give
// the same bits, and those of the straightforward scalar computation they
// replace, on random inputs and on the edges where a lane could go astray.
#include <gtest/gtest.h>

#include <bit>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/fft.h"
#include "analysis/filterbank.h"
#include "analysis/model1/model1.h"
#include "analysis/model1/steps.h"
#include "analysis/model2.h"
#include "coding/bit_allocation.h"
#include "coding/frame_writer.h"
#include "coding/joint_stereo.h"
#include "coding/quantize.h"
#include "coding/scale_factors.h"
#include "decisions/improved/intensity.h"
#include "decisions/improved/scale_refinement.h"
#include "decisions/plain_decisions.h"
#include "decisions/vbr_bitrate.h"
#include "format/frame_header.h"
#include "simd/vectors.h"
#include "support.h"

using namespace quavrel;
using qtest::Heap;

namespace {

// Runs f(false) with the plain build and f(true) with the AVX2 one (the plain
// one again where the processor lacks AVX2), then restores the choice.
template <class F>
void each_build(F f) {
    const bool was = simd::set_avx2(false);
    f(false);
    simd::set_avx2(true);
    f(true);
    simd::set_avx2(was);
}

// The scale factor refinement's builds: f(0) plain, f(1) AVX2 and f(2) AVX2
// with its fused kernels (each the one before where it cannot run).
template <class F>
void each_refinement_build(F f) {
    const bool fused = set_refinement_lanes(false);
    each_build([&](bool avx2) { f(avx2 ? 1 : 0); });
    set_refinement_lanes(true);
    const bool was = simd::set_avx2(true);
    f(2);
    simd::set_avx2(was);
    set_refinement_lanes(fused);
}

bool same_bits(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// Without AVX2 only the plain build runs, against the references.
class SimdPaths : public ::testing::Test {
protected:
    void SetUp() override { qtest::use_repository_tables(false); }
};

}  // namespace

TEST_F(SimdPaths, FilterbankWindowAndMatrix) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pcm(-32768, 32767);
    std::vector<Sample> in(32 * 200);
    for (auto& s : in) s = static_cast<Sample>(pcm(rng));
    for (int i = 0; i < 64; ++i) in[i] = i % 2 ? -32768 : 32767;  // full-scale extremes
    std::vector<double> outs[2];
    each_build([&](bool avx2) {
        auto fb = std::make_unique<Filterbank>();
        const Sample* cursor = in.data();
        double z[64], out[32];
        for (int call = 0; call < 200; ++call) {
            fb->window_samples(&cursor, z, 0);
            fb->filter_sums(z, out);
            outs[avx2].insert(outs[avx2].end(), z, z + 64);
            outs[avx2].insert(outs[avx2].end(), out, out + 32);
        }
    });
    ASSERT_EQ(outs[0].size(), outs[1].size());
    EXPECT_TRUE(same_bits(outs[0].data(), outs[1].data(), outs[0].size() * sizeof(double)));
}

// Runs of blocks in groups of four, two and one, from every queue offset.
TEST_F(SimdPaths, FilterbankRuns) {
    std::mt19937 rng(12);
    std::uniform_int_distribution<int> pcm(-32768, 32767);
    std::vector<Sample> in(32 * 40 * 17);
    for (auto& s : in) s = static_cast<Sample>(pcm(rng));
    for (int i = 0; i < 32 * 40; i += 3) in[i] = i % 2 ? -32768 : 32767;  // full-scale extremes
    std::vector<double> outs[2];
    each_build([&](bool avx2) {
        const Sample* cursor = in.data();
        for (int lead = 0; lead <= 16; ++lead) {
            auto fb = std::make_unique<Filterbank>();
            fb->feed(cursor, 32 * lead, 1);
            cursor += 32 * lead;
            for (int run : {1, 2, 4, 7}) {
                double out[7][32];
                fb->analyse(cursor, run, out, 1);
                cursor += 32 * run;
                outs[avx2].insert(outs[avx2].end(), &out[0][0], &out[0][0] + 32 * run);
            }
        }
    });
    ASSERT_EQ(outs[0].size(), outs[1].size());
    EXPECT_TRUE(same_bits(outs[0].data(), outs[1].data(), outs[0].size() * sizeof(double)));
}

// Four subbands at a time count the scale factors at least the maximum; the
// result must be scale_index's for every value, at every edge of the table.
TEST_F(SimdPaths, ScaleFactorIndicesAtEveryEdge) {
    std::vector<double> values = {0.0, -0.0, 1e-30, 1E-20, 2.0, -2.0, 2.5, 1e300};
    for (int j = 0; j < 64; ++j)
        for (double v : {scale_factor_values[j], std::nextafter(scale_factor_values[j], 0.0), std::nextafter(scale_factor_values[j], 10.0)})
            values.insert(values.end(), {v, -v});
    // The first and last value of every 1/16 of a binade (the lanes look an
    // index up by a value's top 16 bits), from below silence's to above 2.
    for (uint64_t top = std::bit_cast<uint64_t>(1e-21) >> 48; top <= std::bit_cast<uint64_t>(4.0) >> 48; ++top)
        values.insert(values.end(), {std::bit_cast<double>(top << 48), std::bit_cast<double>(((top + 1) << 48) - 1)});
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> exponent(-22.0, 0.4);
    while (values.size() % (12 * 27) != 0) values.push_back((rng() % 2 ? 1 : -1) * std::pow(10.0, exponent(rng)));
    for (int sblimit : {27, 30, 8, 12, 32, 1}) {
        unsigned got[2][2][PARTS][SBLIMIT] = {};
        Heap<SubbandSamples> samples;
        size_t next = 0;
        auto fill = [&] {
            for (int ch = 0; ch < 2; ++ch)
                for (int p = 0; p < PARTS; ++p)
                    for (int s = 0; s < SCALE_BLOCK; ++s)
                        for (int sb = 0; sb < SBLIMIT; ++sb) (*samples)[ch][p][s][sb] = values[next++ % values.size()];
        };
        for (size_t round = 0; round < values.size() / (2 * PARTS * SCALE_BLOCK * SBLIMIT) + 2; ++round) {
            fill();
            each_build([&](bool avx2) { scale_factor_indices(*samples, got[avx2], 2, sblimit); });
            ASSERT_TRUE(same_bits(got[0], got[1], sizeof got[0])) << sblimit;
            for (int ch = 0; ch < 2; ++ch)
                for (int p = 0; p < PARTS; ++p)
                    for (int sb = 0; sb < sblimit; ++sb) {
                        double m = 0.0;
                        for (int s = 0; s < SCALE_BLOCK; ++s) m = std::max(m, std::fabs((*samples)[ch][p][s][sb]));
                        ASSERT_EQ(got[0][ch][p][sb], scale_index(m)) << m;
                    }
        }
    }
}

TEST_F(SimdPaths, TransmissionPatternOfRandomIndices) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<unsigned> index(0, 63), step(0, 4);
    FrameHeader h;
    h.layer = 2;
    for (int sblimit = 1; sblimit <= SBLIMIT; ++sblimit)
        for (int trial = 0; trial < 20; ++trial) {
            ScaleIndices in;
            ChannelBands scfsi_in;
            for (int ch = 0; ch < 2; ++ch)
                for (int sb = 0; sb < SBLIMIT; ++sb) {
                    // Neighbours mostly a few steps apart, where the classes change.
                    in[ch][0][sb] = index(rng);
                    for (int p = 1; p < PARTS; ++p)
                        in[ch][p][sb] = std::min(63u, std::max(0u, in[ch][p - 1][sb] + step(rng)) - std::min(in[ch][p - 1][sb], 2u));
                    scfsi_in[ch][sb] = 9;
                }
            FrameInfo fi;
            fi.header = &h;
            fi.channels = 2;
            fi.sblimit = sblimit;
            ScaleIndices got[2];
            ChannelBands scfsi[2];
            each_build([&](bool avx2) {
                std::memcpy(got[avx2], in, sizeof in);
                std::memcpy(scfsi[avx2], scfsi_in, sizeof scfsi_in);
                select_scale_factors(got[avx2], scfsi[avx2], fi);
            });
            ASSERT_TRUE(same_bits(got[0], got[1], sizeof got[0])) << sblimit << " " << trial;
            ASSERT_TRUE(same_bits(scfsi[0], scfsi[1], sizeof scfsi[0])) << sblimit << " " << trial;
        }
}

TEST_F(SimdPaths, QuantizationOfRandomFrames) {
    struct Config {
        int table, channels, joint_bound;
    };
    std::mt19937 rng(99);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const Config& cfg : {Config{0, 2, -1}, Config{1, 2, 8}, Config{2, 2, 4}, Config{3, 1, -1}, Config{4, 2, 16},
                              Config{1, 2, 12}}) {
        for (int trial = 0; trial < 20; ++trial) {
            FrameHeader h;
            FrameInfo fi;
            h.layer = 2;
            fi.header = &h;
            qtest::load_alloc_table(fi, cfg.table, cfg.channels, cfg.joint_bound);
            Heap<SubbandSamples> sb_sample;
            Heap<JointSamples> j_sample;
            Heap<QuantizedSamples> out[2];
            ScaleIndices scalar = {};
            JointScale j_scale = {};
            ChannelBands bit_alloc = {};
            for (int ch = 0; ch < 2; ++ch)
                for (int p = 0; p < PARTS; ++p)
                    for (int s = 0; s < SCALE_BLOCK; ++s)
                        for (int sb = 0; sb < SBLIMIT; ++sb) {
                            // Some samples exactly at their scale factor (the top level).
                            const double x = trial % 4 == 0 && s == 5 ? (sb % 2 ? -1.0 : 1.0) : unit(rng);
                            (*sb_sample)[ch][p][s][sb] = x;
                            if (ch == 0) (*j_sample)[p][s][sb] = 0.5 * x;
                        }
            scale_factor_indices(*sb_sample, scalar, cfg.channels, fi.sblimit);
            scale_factor_indices(&*j_sample, &j_scale, 1, fi.sblimit);
            // Some frames with samples above their scale factor (the reporting path).
            const bool above = trial % 5 == 3;
            if (above) (*sb_sample)[0][1][7][2] = (*j_sample)[2][3][fi.sblimit - 1] = 1e3;
            for (int ch = 0; ch < cfg.channels; ++ch)
                for (int sb = 0; sb < fi.sblimit; ++sb)
                    bit_alloc[ch][sb] = rng() % 3 == 0 ? 0u : static_cast<unsigned>(rng() % (1u << fi.nbal(sb)));
            for (int sb = fi.joint_bound; cfg.channels == 2 && sb < fi.sblimit; ++sb) bit_alloc[1][sb] = bit_alloc[0][sb];
            if (above && bit_alloc[0][2] == 0) bit_alloc[0][2] = 1;
            qtest::CapturedMessages msgs;
            each_build([&](bool avx2) {
                for (int ch = 0; ch < 2; ++ch)
                    for (int p = 0; p < PARTS; ++p)
                        for (int s = 0; s < SCALE_BLOCK; ++s)
                            for (int sb = 0; sb < SBLIMIT; ++sb) (*out[avx2])[ch][p][s][sb] = 7777;  // untouched marker
                quantize_samples(scalar, *sb_sample, j_scale, *j_sample, bit_alloc, *out[avx2], fi, msgs.messages);
            });
            ASSERT_TRUE(same_bits(&*out[0], &*out[1], sizeof(QuantizedSamples))) << cfg.table << " " << trial;
            EXPECT_EQ(msgs.notices.empty(), !above);
            // The triple values computed with the codes agree with those made from them.
            Heap<TripleValues> expected, values[2];
            triple_values(*out[0], bit_alloc, fi, *expected);
            each_build([&](bool avx2) {
                Heap<QuantizedSamples> scratch;
                quantize_samples(scalar, *sb_sample, j_scale, *j_sample, bit_alloc, *scratch, fi, msgs.messages,
                                 &*values[avx2]);
            });
            for (int sb = 0; sb < fi.sblimit; ++sb)
                for (int ch = 0; ch < (sb < fi.joint_bound ? cfg.channels : 1); ++ch)
                    for (int p = 0; bit_alloc[ch][sb] && p < PARTS; ++p)
                        for (int t = 0; t < SCALE_BLOCK / 3; ++t)
                            for (auto& v : values)
                                ASSERT_EQ((*v)[ch][p][t][sb], (*expected)[ch][p][t][sb])
                                    << cfg.table << " " << trial << " " << ch << " " << p << " " << t << " " << sb;
        }
    }
}

TEST_F(SimdPaths, ImprovedAnalysisAndRefinementOfRandomFrames) {
    // The -x kernels: the shared samples, the intensity estimate and the
    // scale factor refinement, on frames with silent parts, samples at their
    // scale factor and every bound.
    struct Config {
        int table, channels, joint_bound;
    };
    std::mt19937 rng(23);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (const Config& cfg : {Config{0, 2, 4}, Config{1, 2, 8}, Config{2, 2, 4}, Config{3, 1, -1}, Config{4, 2, 16},
                              Config{1, 2, 12}, Config{0, 2, -1}}) {
        for (int trial = 0; trial < 20; ++trial) {
            FrameHeader h;
            FrameInfo fi;
            h.layer = 2;
            fi.header = &h;
            qtest::load_alloc_table(fi, cfg.table, cfg.channels, cfg.joint_bound);
            Heap<SubbandSamples> sb_sample;
            for (int ch = 0; ch < 2; ++ch)
                for (int p = 0; p < PARTS; ++p) {
                    const double level = std::ldexp(1.0, -static_cast<int>(rng() % 12));
                    const bool silent = rng() % 6 == 0;
                    for (int s = 0; s < SCALE_BLOCK; ++s)
                        for (int sb = 0; sb < SBLIMIT; ++sb)
                            (*sb_sample)[ch][p][s][sb] =
                                silent ? 0.0 : trial % 4 == 0 && s == 5 ? (sb % 2 ? -level : level) : level * unit(rng);
                }
            ScaleIndices scalar = {};
            scale_factor_indices(*sb_sample, scalar, cfg.channels, fi.sblimit);
            ChannelBands scfsi = {}, bit_alloc = {};
            select_scale_factors(scalar, scfsi, fi);
            for (int ch = 0; ch < cfg.channels; ++ch)
                for (int sb = 0; sb < fi.sblimit; ++sb)
                    bit_alloc[ch][sb] = rng() % 3 == 0 ? 0u : static_cast<unsigned>(rng() % (1u << fi.nbal(sb)));
            for (int sb = fi.joint_bound; cfg.channels == 2 && sb < fi.sblimit; ++sb) bit_alloc[1][sb] = bit_alloc[0][sb];
            const int from = cfg.channels == 2 ? std::min(fi.joint_bound, fi.sblimit) / 4 * 4 : fi.sblimit;
            struct Out {
                Heap<SubbandSamples> samples;
                Heap<JointSamples> shared;
                JointScale j_scale = {};
                IntensityCoding ic = {};
                ScaleIndices scalar = {};
            } out[3];
            each_refinement_build([&](int build) {
                Out& o = out[build];
                std::memcpy(&*o.samples, &*sb_sample, sizeof(SubbandSamples));
                std::memcpy(o.scalar, scalar, sizeof scalar);
                if (cfg.channels == 2) {
                    MixEnergies energies;
                    shared_signal(*o.samples, *o.shared, o.j_scale, from, fi.sblimit, energies);
                    estimate_intensity(*o.samples, *o.shared, o.j_scale, energies, o.scalar, from, fi.sblimit, o.ic);
                }
                refine_scale_factors(*o.samples, *o.shared, o.j_scale, o.scalar, scfsi, bit_alloc, fi);
            });
            const std::string where = std::to_string(cfg.table) + " " + std::to_string(trial);
            // The intensity scale factors: the nearest to the shared samples
            // times the root of the channel's energy over theirs.
            for (int ch = 0; cfg.channels == 2 && ch < 2; ++ch)
                for (int p = 0; p < PARTS; ++p)
                    for (int sb = from; sb < fi.sblimit; ++sb) {
                        double own = 0.0, mono = 0.0;
                        for (int s = 0; s < SCALE_BLOCK; ++s) {
                            const double m = (*out[0].shared)[p][s][sb], x = (*sb_sample)[ch][p][s][sb];
                            mono += m * m;
                            own += x * x;
                        }
                        // A silent channel gets the smallest factor.
                        const unsigned want =
                            !(mono > 0.0) ? scalar[ch][p][sb]
                            : own > 0.0   ? nearest_index_exact(std::sqrt(own / mono) *
                                                              scale_factor_values[std::min(out[0].j_scale[p][sb], 62u)])
                                          : 62u;
                        ASSERT_EQ(out[0].ic.scale[ch][p][sb], want) << where << " " << ch << " " << p << " " << sb;
                    }
            for (int b = 1; b < 3; ++b) {
                EXPECT_TRUE(same_bits(&*out[0].samples, &*out[b].samples, sizeof(SubbandSamples))) << where << " " << b;
                EXPECT_TRUE(same_bits(&*out[0].shared, &*out[b].shared, sizeof(JointSamples))) << where << " " << b;
                EXPECT_TRUE(same_bits(&out[0].j_scale, &out[b].j_scale, sizeof(JointScale))) << where << " " << b;
                EXPECT_TRUE(same_bits(&out[0].ic, &out[b].ic, sizeof(IntensityCoding))) << where << " " << b;
                EXPECT_TRUE(same_bits(&out[0].scalar, &out[b].scalar, sizeof(ScaleIndices))) << where << " " << b;
            }
        }
    }
}

// The refinement's errors and rebuilt energies where its lanes could go
// astray: samples on and beside the edges between two levels (the quotient
// by the scale factor rounded either way), at and beyond the scale factors,
// zero, and every quantizer from 3 to 65535 levels.
TEST_F(SimdPaths, RefinementKernelsOnTheEdgesOfTheLevels) {
    constexpr int kSteps[] = {3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
    std::mt19937 rng(29);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Heap<JointSamples> samples;
    for (int trial = 0; trial < 400; ++trial) {
        RefinementLanes lanes;
        const int sb0 = static_cast<int>(rng() % 8) * 4;
        for (int j = 0; j < 4; ++j) {
            lanes.steps[j] = kSteps[(trial + j * 5) % 17];
            lanes.active[j] = true;
            for (int p = 0; p < PARTS; ++p) {
                const unsigned index = rng() % MAX_SCALE_INDEX;
                lanes.scale[0][p][j] = scale_factor_values[index];
                lanes.scale[1][p][j] = scale_factor_values[index + 1];
            }
        }
        // A part with samples by an edge is worked out again whole; the
        // others take the lanes' own way, on every level.
        for (int p = 0; p < PARTS; ++p) {
            const bool edges = rng() % 3 == 0;
            for (int s = 0; s < SCALE_BLOCK; ++s)
                for (int j = 0; j < 4; ++j) {
                    const double n = lanes.steps[j], scale = lanes.scale[rng() % 2][p][j];
                    const double m = static_cast<double>(rng() % static_cast<unsigned>(n));
                    double v;
                    switch (rng() % 6) {
                        case 0: v = 0.0; break;
                        case 1: v = (rng() % 2 ? 1.0 : -1.0) * scale; break;
                        case 2: v = 1.5 * scale * unit(rng); break;
                        default:
                            if (!edges) {
                                // The middle of level m.
                                v = scale * ((2.0 * m - n + 1.0) / n);
                                break;
                            }
                            // (v / scale + 1) n / 2 at or next to the integer m.
                            v = scale * ((2.0 * m - n) / n);
                            for (int step = static_cast<int>(rng() % 5) - 2; step != 0; step += step > 0 ? -1 : 1)
                                v = std::nextafter(v, step > 0 ? INFINITY : -INFINITY);
                    }
                    (*samples)[p][s][sb0 + j] = v;
                }
        }
        alignas(32) double err[3][2][PARTS][4], rebuilt[3][PARTS][4];
        each_refinement_build([&](int build) {
            lowering_errors(*samples, sb0, lanes, err[build]);
            rebuilt_energies(*samples, sb0, lanes, rebuilt[build]);
        });
        for (int b = 1; b < 3; ++b) {
            EXPECT_TRUE(same_bits(err[0], err[b], sizeof err[0])) << trial << " " << b;
            EXPECT_TRUE(same_bits(rebuilt[0], rebuilt[b], sizeof rebuilt[0])) << trial << " " << b;
        }
    }
}

TEST_F(SimdPaths, TransformOfRandomBlocks) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> v(-32768.0f, 32768.0f);
    for (int trial = 0; trial < 50; ++trial) {
        float in[FFT_SIZE], got[2][FFT_SIZE];
        for (float& x : in) x = trial == 0 ? 1.0f : v(rng);
        each_build([&](bool avx2) {
            std::memcpy(got[avx2], in, sizeof in);
            fht(got[avx2]);
        });
        ASSERT_TRUE(same_bits(got[0], got[1], sizeof got[0])) << trial;
    }
}

namespace {

// A masker list of about one in `every` of the lines from..to-1 not in a list yet.
int random_list(quavrel::detail::Spectrum& power, std::mt19937& rng, int every, int from, int to) {
    using namespace quavrel::detail;
    int head = LIST_END, last = LIST_END;
    for (int i = from; i < to; ++i) {
        if (static_cast<int>(rng() % every) != 0 || power[i].link != UNLISTED) continue;
        power[i].link = LIST_END;
        if (last == LIST_END) head = i;
        else power[last].link = i;
        last = i;
    }
    return head;
}

}  // namespace

// Model 1's threshold against the scan over every masker it replaces, on
// random lists that include maskers past the table's last line (entry 0).
TEST_F(SimdPaths, Model1ThresholdMatchesTheFullScan) {
    using namespace quavrel::detail;
    for (int digit : {1, 2, 4}) {
        const Tables tables = read_tables(digit, TableSource(QUAVREL_TABLES), {});
        std::mt19937 rng(digit);
        std::uniform_real_distribution<double> level(-20.0, 110.0);
        for (int trial = 0; trial < 60; ++trial) {
            Spectrum power{};
            map_entries(power, tables.entries);
            for (SpectrumLine& l : power) l.level_db = level(rng);
            const int tone = random_list(power, rng, trial % 3 + 2, 2, 500);
            const int noise = random_list(power, rng, 7, 0, LINES);
            const int rate = trial % 2 ? 64 : 128;
            std::vector<ThresholdEntry> want = tables.entries;
            for (size_t k = 1; k < want.size(); ++k) {
                const double z = want[k].band_rate;
                double mask = FLOOR_DB;
                for (int list = 0; list < 2; ++list)
                    for (int i = list == 0 ? tone : noise; i != LIST_END; i = power[i].link) {
                        const double p = power[i].level_db;
                        const double zj = want[power[i].entry].band_rate;
                        const double dz = z - zj;
                        if (dz < -3.0 || dz >= 8.0) continue;
                        const double av = list == 0 ? -1.525 - 0.275 * zj - 4.5 : -1.525 - 0.175 * zj - 0.5;
                        double vf;
                        if (dz < -1.0) vf = 17.0 * (dz + 1.0) - (0.4 * p + 6.0);
                        else if (dz < 0.0) vf = (0.4 * p + 6.0) * dz;
                        else if (dz < 1.0) vf = -17.0 * dz;
                        else vf = -(dz - 1.0) * (17.0 - 0.15 * p) - 17.0;
                        mask = add_db(mask, p + av + vf);
                    }
                want[k].mask_db = add_db(rate <= 95 ? want[k].quiet_db : want[k].quiet_db - 12.0, mask);
            }
            each_build([&](bool avx2) {
                std::vector<ThresholdEntry> got = tables.entries;
                masking_thresholds(power, got, tone, noise, rate);
                for (size_t k = 1; k < got.size(); ++k)
                    ASSERT_TRUE(same_bits(&got[k].mask_db, &want[k].mask_db, sizeof(double)))
                        << "table " << digit << " trial " << trial << " entry " << k << (avx2 ? " avx2" : " plain")
                        << ": " << got[k].mask_db << " want " << want[k].mask_db;
            });
        }
    }
}

namespace {

// Each subband's minimum of model 1's masks, as masking_thresholds and subband_minima
// form it and as threshold_minima does, leaving out masks above it: the
// same bits for every sblimit, both builds.
void expect_same_minima(const quavrel::detail::Spectrum& power,
                        const std::vector<quavrel::detail::ThresholdEntry>& entries,
                        int tone, int noise, int rate, const std::string& what) {
    using namespace quavrel::detail;
    std::vector<ThresholdEntry> full = entries;
    masking_thresholds(power, full, tone, noise, rate);
    for (int sblimit : {32, 30, 27, 8, 1, 0}) {
        double want[SBLIMIT], got[SBLIMIT];
        subband_minima(full, want, sblimit);
        each_build([&](bool avx2) {
            if (::testing::Test::HasFatalFailure()) return;
            threshold_minima(power, entries, tone, noise, rate, subband_entries(entries, sblimit), got);
            for (int sb = 0; sb < sblimit; ++sb)
                ASSERT_TRUE(same_bits(&got[sb], &want[sb], sizeof(double)))
                    << what << " rate " << rate << " sblimit " << sblimit << " subband " << sb
                    << (avx2 ? " avx2: " : " plain: ") << got[sb] << " want " << want[sb];
        });
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// Hand-made tables: subbands of one entry, without entries (they take the
// next one's) and past the last entry; thresholds in quiet that tie, +0 and
// -0 among them (each subband keeps its first); rates that do not ascend.
std::vector<std::vector<quavrel::detail::ThresholdEntry>> odd_tables() {
    using E = quavrel::detail::ThresholdEntry;
    return {
        {E{}, {5, 0.5, 10.0, 0}, {20, 2.0, 8.0, 0}, {21, 2.1, 6.0, 0}, {60, 6.0, 3.0, 0}, {100, 9.0, 50.0, 0}},
        {E{}, {1, 0.1, 0.0, 0}, {2, 0.2, -0.0, 0}, {3, 0.3, 0.0, 0}, {17, 1.5, 5.0, 0}, {18, 1.6, 5.0, 0},
         {40, 3.0, -0.0, 0}, {41, 3.1, 0.0, 0}, {42, 3.2, -0.0, 0}, {100, 8.0, 3.0, 0}, {101, 8.1, 3.0, 0},
         {200, 14.0, 7.0, 0}, {500, 24.0, 7.0, 0}},
        {E{}, {3, 4.0, 1.0, 0}, {7, 3.0, 1.0, 0}, {12, 2.0, 1.0, 0}, {30, 1.0, 2.0, 0}, {31, 9.0, -5.0, 0}},
        {E{}, {16, 1.0, 20.0, 0}},
    };
}

}  // namespace

// Real frames of synthetic signals at every rate's tables, random masker
// lists (maskers past the table's last line among them), flat spectra, no
// maskers at all and the odd tables: the minima that leave masks out are the
// minima of all masks.
TEST_F(SimdPaths, Model1MinimaLeaveOutOnlyMasksAboveThem) {
    using namespace quavrel::detail;
    std::mt19937 rng(5);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0), level(-20.0, 110.0);
    for (int digit : {0, 1, 2, 4, 5, 6}) {
        const Tables tables = read_tables(digit, TableSource(QUAVREL_TABLES), {});
        for (int kind = 0; kind < 6; ++kind) {
            // noise, tones over quiet noise, a square wave, silence, one
            // loud tone, a faint noise
            double block[FFT_SIZE];
            const double f[3] = {0.002 + 0.2 * unit(rng), 0.05 + 0.3 * unit(rng), 0.3 * unit(rng)};
            for (int i = 0; i < FFT_SIZE; ++i) {
                const double x[6] = {0.3 * gauss(rng),
                                     0.2 * (std::sin(f[0] * i) + std::sin(f[1] * i) + std::sin(f[2] * i)) +
                                         1e-4 * gauss(rng),
                                     (i / 37) % 2 ? 1.0 : -1.0,
                                     0.0,
                                     std::sin(f[1] * i),
                                     1e-4 * gauss(rng)};
                block[i] = 32767.0 * x[kind];
            }
            Spectrum power;
            double sb_level[SBLIMIT];
            float energy[FFT_SIZE / 2 + 1];
            line_spectrum(block, FFT_SIZE, 0, power, sb_level, energy);
            map_entries(power, tables.entries);
            int tone = tonal_components(power);
            int noise = noise_components(power, energy, tables.noise);
            decimate_components(power, tables.entries, tone, noise);
            // Both sides of the threshold in quiet's 12 dB step, at it too.
            for (int rate : {64, 95, 96, 128})
                ASSERT_NO_FATAL_FAILURE(expect_same_minima(power, tables.entries, tone, noise, rate,
                                                           "table " + std::to_string(digit) + " signal " +
                                                               std::to_string(kind)));
        }
    }
    std::vector<std::vector<ThresholdEntry>> entry_sets = odd_tables();
    for (int digit : {0, 1, 2, 4, 5, 6}) entry_sets.push_back(read_tables(digit, TableSource(QUAVREL_TABLES), {}).entries);
    for (size_t t = 0; t < entry_sets.size(); ++t) {
        for (int trial = 0; trial < 12; ++trial) {
            Spectrum power{};
            map_entries(power, entry_sets[t]);
            const int kind = trial % 4;  // random levels, flat, no maskers, one masker
            for (SpectrumLine& l : power) l.level_db = kind == 1 ? 60.0 : level(rng);
            int tone = LIST_END, noise = LIST_END;
            if (kind < 2) {
                tone = random_list(power, rng, trial % 3 + 2, 2, 500);
                noise = random_list(power, rng, 7, 0, LINES);
            } else if (kind == 3) {
                tone = static_cast<int>(rng() % LINES);
                power[tone].link = LIST_END;
            }
            for (int rate : {64, 128})
                ASSERT_NO_FATAL_FAILURE(expect_same_minima(power, entry_sets[t], tone, noise, rate,
                                                           "odd table " + std::to_string(t) + " trial " +
                                                               std::to_string(trial)));
        }
    }
}

namespace {

// Model 1's noise components band by band, each band's sum and centre formed
// line after line: the computation the four-lane one replaces.
int noise_components_band_by_band(quavrel::detail::Spectrum& power, const float* line_energy,
                                  const std::vector<int>& band_edges) {
    using namespace quavrel::detail;
    int head = LIST_END, last = LIST_END;
    for (size_t i = 0; i + 1 < band_edges.size(); ++i) {
        const int lo = band_edges[i], hi = band_edges[i + 1], width = hi - lo;
        double sum = FLOOR_DB, centre = 0.0;
        for (int j = lo; j < hi; ++j) {
            if (power[j].label == TONAL_COMPONENT || power[j].level_db == FLOOR_DB) continue;
            sum = add_db(power[j].level_db, sum);
            centre = centre + 1073741824.0 * line_energy[j] * (j - lo) / width;
            power[j].level_db = FLOOR_DB;
        }
        int index;
        if (sum > FLOOR_DB) {
            const double pos = centre * std::pow(10.0, -sum / 10.0) * width;
            index = pos < width ? lo + static_cast<int>(pos) : hi - 1;
        } else {
            index = (lo + hi) / 2;
        }
        if (power[index].label == TONAL_COMPONENT) --index;
        if (index <= last || power[index].label == TONAL_COMPONENT) continue;
        power[index].link = LIST_END;
        if (last == LIST_END) head = index;
        else power[last].link = index;
        last = index;
        power[index].label = NOISE_COMPONENT;
        power[index].level_db = sum;
    }
    return head;
}

}  // namespace

// Model 1's noise components with the bands summed four lanes at a time,
// against band by band: every line's level, label and link and the list head,
// on the stream tables and on degenerate ones (one-line bands, fewer bands
// than lanes, a band the width of all the others), with silent bands, tonal
// lines at band edges, emptied lines and levels that reach the ends of the
// add_db table.
TEST_F(SimdPaths, Model1NoiseBandsMatchBandByBand) {
    using namespace quavrel::detail;
    std::vector<std::vector<int>> bounds;
    for (int digit : {0, 1, 2, 4, 5, 6}) bounds.push_back(read_tables(digit, TableSource(QUAVREL_TABLES), {}).band_edges);
    std::vector<int> ones;
    for (int j = 0; j <= 40; ++j) ones.push_back(j);
    bounds.push_back(ones);                     // every band one line
    bounds.push_back({0, 5, 9, 20});            // fewer bands than lanes
    bounds.push_back({3, 4});                   // one band of one line
    bounds.push_back({0, 1, 2, 3, 4, 500, 512});  // one band holds nearly all
    bounds.push_back({10, 12, 13, 15, 16, 300, 301, 302, 511});
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> level(-110.0, 110.0), near(-0.25, 0.25);
    std::uniform_real_distribution<float> energy(0.0f, 1e4f);
    int trial = 0;
    // The round before, which goes beside this one through the two-channel call.
    struct Round {
        Spectrum power, want;
        float energy[LINES + 1];
        int head;
    };
    auto before = std::make_unique<Round>();
    for (const std::vector<int>& band_edges : bounds) {
        const NoiseBands bands = noise_bands(band_edges);
        for (int round = 0; round < 40; ++round, ++trial) {
            Spectrum power{};
            float line_energy[LINES + 1];
            const int kind = round % 7;
            for (int j = 0; j < LINES; ++j) {
                SpectrumLine& l = power[j];
                l.level_db = level(rng);
                if (kind == 1) l.level_db = 40.0 + near(rng);  // sums near the table's steps
                if (kind == 2 && j % 3 == 0) l.level_db = l.level_db - 99.05 + near(rng);  // about 991 tenths apart
                l.label = rng() % 6 == 0 ? TONAL_COMPONENT : NOT_COMPONENT;
                l.link = l.label == TONAL_COMPONENT ? LIST_END : UNLISTED;
                if (rng() % 7 == 0) l.level_db = FLOOR_DB;
                line_energy[j] = rng() % 9 == 0 ? 0.0f : energy(rng);
            }
            line_energy[LINES] = energy(rng);
            for (size_t b = 0; b + 1 < band_edges.size(); ++b) {
                const int lo = band_edges[b], hi = band_edges[b + 1];
                if (kind == 3 && b % 3 == 0)  // silent band
                    for (int j = lo; j < hi; ++j) power[j].level_db = FLOOR_DB;
                if (kind == 4) {  // tonal lines at the edges, the rest silent or not
                    power[lo].label = power[hi - 1].label = TONAL_COMPONENT;
                    if (b % 2 == 0)
                        for (int j = lo + 1; j < hi - 1; ++j) power[j].level_db = FLOOR_DB;
                }
                // Levels that are the lines' energies, as the model makes them: a
                // band of one such line puts its mean within rounding of a whole
                // line, where the position's last digits decide.
                if (kind >= 5) {
                    const int keep = lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo));
                    for (int j = lo; j < hi; ++j) {
                        power[j].label = NOT_COMPONENT;
                        power[j].link = UNLISTED;
                        line_energy[j] = energy(rng) + 1e-3f;
                        power[j].level_db = kind == 6 || j == keep
                                                ? 10.0 * std::log10(static_cast<double>(line_energy[j])) + 90.309
                                                : FLOOR_DB;
                    }
                }
            }
            Spectrum want;
            std::memcpy(want, power, sizeof want);
            const int want_head = noise_components_band_by_band(want, line_energy, band_edges);
            each_build([&](bool avx2) {
                Spectrum got;
                std::memcpy(got, power, sizeof got);
                const int head = trial % 2 ? noise_components(got, line_energy, bands)
                                           : noise_components(got, line_energy, band_edges);
                ASSERT_EQ(head, want_head) << "trial " << trial << (avx2 ? " avx2" : " plain");
                for (int j = 0; j < LINES; ++j) {
                    ASSERT_TRUE(same_bits(&got[j].level_db, &want[j].level_db, sizeof(double)))
                        << "trial " << trial << " line " << j << (avx2 ? " avx2" : " plain") << ": "
                        << got[j].level_db << " want " << want[j].level_db;
                    ASSERT_EQ(got[j].label, want[j].label) << "trial " << trial << " line " << j;
                    ASSERT_EQ(got[j].link, want[j].link) << "trial " << trial << " line " << j;
                }
                if (round == 0) return;
                // Two channels side by side: each as on its own.
                Spectrum pair[2];
                std::memcpy(pair[0], before->power, sizeof pair[0]);
                std::memcpy(pair[1], power, sizeof pair[1]);
                const float* const energies[2] = {before->energy, line_energy};
                int heads[2];
                noise_components(pair, energies, bands, heads);
                ASSERT_EQ(heads[0], before->head) << "trial " << trial;
                ASSERT_EQ(heads[1], want_head) << "trial " << trial;
                for (int j = 0; j < LINES; ++j) {
                    ASSERT_TRUE(same_bits(&pair[0][j].level_db, &before->want[j].level_db, sizeof(double)) &&
                                same_bits(&pair[1][j].level_db, &want[j].level_db, sizeof(double)))
                        << "trial " << trial << " line " << j << (avx2 ? " avx2" : " plain") << " (two channels)";
                    ASSERT_TRUE(pair[0][j].label == before->want[j].label && pair[1][j].label == want[j].label &&
                                pair[0][j].link == before->want[j].link && pair[1][j].link == want[j].link)
                        << "trial " << trial << " line " << j << " (two channels)";
                }
            });
            std::memcpy(before->power, power, sizeof power);
            std::memcpy(before->want, want, sizeof want);
            std::memcpy(before->energy, line_energy, sizeof line_energy);
            before->head = want_head;
        }
    }
}

// Model 2's unpredictability of all lines at once against the formula line by
// line with the library's cos and sin.
TEST_F(SimdPaths, Model2UnpredictabilityMatchesTheFormula) {
    using namespace quavrel::detail;
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> mag(0.0f, 3e6f), phase(-10.0f, 10.0f);
    for (int trial = 0; trial < 20; ++trial) {
        float rn[MODEL2_LINES], ph[MODEL2_LINES];
        LineTerms t;
        for (int j = 0; j < MODEL2_LINES; ++j) {
            rn[j] = j % 17 == 0 ? 0.0f : mag(rng);
            ph[j] = j % 5 == 0 ? 0.0f : phase(rng);
            t.rp[j] = j % 7 == 0 ? 0.0f : j % 11 == 0 ? -mag(rng) : mag(rng);
            t.pp[j] = j % 13 == 0 ? 0.0f : phase(rng);
            line_angles(ph[j], t.rp[j], t.pp[j], t, j);
        }
        each_build([&](bool) {
            float c[MODEL2_LINES];
            unpredictabilities(rn, t, c);
            for (int j = 0; j < MODEL2_LINES; ++j) {
                const double n = rn[j], p = t.rp[j], a = ph[j], b = t.pp[j];
                const double d1 = n * std::cos(a) - p * std::cos(b);
                const double d2 = n * std::sin(a) - p * std::sin(b);
                const double den = n + std::fabs(p);
                const float want = den != 0.0 ? static_cast<float>(std::sqrt(d1 * d1 + d2 * d2) / den) : 0.0f;
                const float one = unpredictability(rn[j], ph[j], t.rp[j], t.pp[j]);
                ASSERT_TRUE(same_bits(&c[j], &want, sizeof want)) << trial << " line " << j;
                ASSERT_TRUE(same_bits(&one, &want, sizeof want)) << trial << " line " << j;
            }
        });
    }
}

TEST_F(SimdPaths, Model2MagnitudesAreTheDoubleSquareRootsRounded) {
    using namespace quavrel::detail;
    std::mt19937 rng(9);
    std::uniform_int_distribution<uint32_t> bits(0, 0x7f7fffffu);  // every finite non-negative float
    for (int trial = 0; trial < 200; ++trial) {
        float e[MODEL2_LINES];
        for (float& v : e) {
            const uint32_t b = bits(rng);
            std::memcpy(&v, &b, sizeof v);
        }
        e[0] = 0.0f;
        e[1] = 1.4e-45f;  // the least subnormal
        e[MODEL2_LINES - 1] = FLT_MAX;
        each_build([&](bool) {
            float r[MODEL2_LINES];
            magnitudes(e, r);
            for (int j = 0; j < MODEL2_LINES; ++j) {
                const float want = static_cast<float>(std::sqrt(static_cast<double>(e[j])));
                ASSERT_TRUE(same_bits(&r[j], &want, sizeof want)) << e[j];
            }
        });
    }
}
