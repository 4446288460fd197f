// Psychoacoustic model 1: its steps on hand-built spectra, and whole frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "simd/vectors.h"
#include "analysis/fft.h"
#include "analysis/model1/model1.h"
#include "analysis/model1/steps.h"
#include "support.h"

using namespace quavrel;
using namespace quavrel::detail;

namespace {

const double kPi = std::acos(-1.0);

struct Env {
    Env() { qtest::use_repository_tables(/*replace=*/false); }
};
const Env env_once;

// A spectrum of flat level with every line unlabelled.
void flat(Spectrum& p, double level) {
    for (SpectrumLine& l : p) l = SpectrumLine{level, NOT_COMPONENT, UNLISTED, 0};
}

std::vector<int> list_of(const Spectrum& p, int head) {
    std::vector<int> v;
    for (int i = head; i != LIST_END && v.size() < 600; i = p[i].link) v.push_back(i);
    return v;
}

// Threshold entries at every line 1..511 with rate `bark_per_line` per line.
std::vector<ThresholdEntry> dense_entries(double bark_per_line, double quiet) {
    std::vector<ThresholdEntry> entries(LINES);
    for (int i = 1; i < LINES; ++i) entries[i] = {i, i * bark_per_line, quiet, 0.0};
    return entries;
}

struct Stream44 {
    FrameHeader header;
    FrameInfo info;
    explicit Stream44(int channels = 2, int bitrate_index = 10 /* 192 kbps */) {
        header.id = 1;
        header.sampling_frequency = 0;
        header.bitrate_index = bitrate_index;
        info.header = &header;
        info.channels = channels;
        info.sblimit = 30;
    }
};

void sine(Sample* out, int n, double freq, double amplitude, long start = 0) {
    for (int i = 0; i < n; ++i)
        out[i] = static_cast<Sample>(std::lround(amplitude * 32767.0 * std::sin(2.0 * kPi * freq * (start + i) / 44100.0)));
}

}  // namespace

// --- add_db -----------------------------------------------------------------------

TEST(AddDb, TableCases) {
    struct Case {
        double a, b, want;
    } cases[] = {
        {50.0, 50.0, 50.0 + 10.0 * std::log10(2.0)},     // equal: +3.0103
        {10.0, 9.95, 10.0 + 10.0 * std::log10(2.0)},     // < 0.1 dB apart: first argument corrected
        {9.95, 10.0, 9.95 + 10.0 * std::log10(2.0)},
        {60.0, -39.1, 60.0},                             // 99.1 dB apart: the larger exactly
        {-39.1, 60.0, 60.0},
        {60.0, -39.0, 60.0 + 10.0 * std::log10(1.0 + std::pow(10.0, -9.9))},  // 99.0 dB: corrected
        {20.0, 10.0, 20.0 + 10.0 * std::log10(1.1)},
        {FLOOR_DB, FLOOR_DB, FLOOR_DB + 10.0 * std::log10(2.0)},
    };
    for (const Case& c : cases) EXPECT_NEAR(add_db(c.a, c.b), c.want, 1e-9) << c.a << " " << c.b;
    EXPECT_EQ(add_db(60.0, -39.1), 60.0);
    EXPECT_EQ(add_db(-1e300, 1e300), 1e300);  // far-apart finite levels stay in range
}

// Model 1 leaves out the masks that lie above their subband's minimum on the
// strength of this: a sum is never below the larger of its two levels, at
// every step of the table, either way round, and below 0.1 dB apart.
TEST(AddDb, NeverBelowTheLargerLevel) {
    for (double a : {FLOOR_DB, -0.3, 0.0, 37.3, 150.0}) {
        for (int step = 0; step < 1000; ++step)
            for (double part : {0.0, 0.5, 0.999}) {
                const double b = a - (step + part) / 10.0;
                EXPECT_GE(add_db(a, b), a) << a << " " << b;
                EXPECT_GE(add_db(b, a), a) << b << " " << a;
            }
        for (double apart : {1e-9, 0.05, 0.0999}) EXPECT_GE(add_db(a, a + apart), a + apart) << a << " " << apart;
    }
}

// --- tonal components ----------------------------------------------------------

TEST(TonalLabel, SevenDbTestEdge) {
    // Line 40 has w = 2: it must stand 7 dB above lines 38 and 42.
    for (double peak : {17.0, 16.99}) {
        Spectrum p;
        flat(p, 10.0);
        p[40].level_db = peak;
        const int head = tonal_components(p);
        if (peak == 17.0) {
            ASSERT_EQ(list_of(p, head), std::vector<int>{40});
            EXPECT_NEAR(p[40].level_db, add_db(17.0, add_db(10.0, 10.0)), 1e-12);
            for (int k : {38, 39, 41, 42}) EXPECT_EQ(p[k].level_db, FLOOR_DB) << k;
            EXPECT_EQ(p[43].level_db, 10.0);
        } else {
            EXPECT_EQ(head, LIST_END);
            EXPECT_EQ(p[40].label, NOT_COMPONENT);
            EXPECT_EQ(p[40].level_db, 16.99);  // a rejected line keeps its level
        }
    }
}

TEST(TonalLabel, LineTwoHasNoNeighbourhood) {
    Spectrum p;
    flat(p, 0.0);
    p[2].level_db = 20.0;
    p[3].level_db = 15.0;  // would fail any 7 dB test; line 2 has none
    const int head = tonal_components(p);
    ASSERT_EQ(list_of(p, head), std::vector<int>{2});
    EXPECT_NEAR(p[2].level_db, add_db(20.0, add_db(0.0, 15.0)), 1e-12);
    EXPECT_EQ(p[1].level_db, 0.0);
    EXPECT_EQ(p[3].level_db, 15.0);
}

TEST(TonalLabel, WiderNeighbourhoodRemovesPreviousComponent) {
    // 60 (w = 2) is accepted first; 63 (w = 3) reaches back over it.
    Spectrum p;
    flat(p, 0.0);
    p[60].level_db = 20.0;
    p[63].level_db = 40.0;
    p[100].level_db = 30.0;
    const int head = tonal_components(p);
    EXPECT_EQ(list_of(p, head), (std::vector<int>{63, 100}));
    EXPECT_EQ(p[60].level_db, FLOOR_DB);
    EXPECT_EQ(p[60].label, NOT_COMPONENT);
}

TEST(TonalLabel, CandidatesInsideTheNeighbourhoodAreDropped) {
    // 200 (w = 6) swallows the smaller maximum at 204.
    Spectrum p;
    flat(p, 0.0);
    p[200].level_db = 50.0;
    p[204].level_db = 5.0;
    p[300].level_db = 30.0;
    p[303].level_db = 29.0;  // 300 and 303 fail each other's 7 dB test
    const int head = tonal_components(p);
    EXPECT_EQ(list_of(p, head), (std::vector<int>{200}));
    EXPECT_EQ(p[204].level_db, FLOOR_DB);
    EXPECT_EQ(p[300].label, NOT_COMPONENT);
}

// The 7 dB test neighbour by neighbour, leaving at the first that reaches the
// edge, as the labelling was first written.
int tonal_label_neighbour_by_neighbour(Spectrum& power) {
    auto width = [](int line) {
        if (line >= 3 && line <= 62) return 2;
        if (line >= 63 && line <= 126) return 3;
        if (line >= 127 && line <= 254) return 6;
        if (line >= 255 && line <= 500) return 12;
        return 0;
    };
    auto empty = [](SpectrumLine& l) { l = SpectrumLine{FLOOR_DB, NOT_COMPONENT, UNLISTED, l.entry}; };
    int head = LIST_END, last = LIST_END;
    for (int i = 2; i < 500; ++i)
        if (power[i].level_db > power[i - 1].level_db && power[i].level_db >= power[i + 1].level_db) {
            power[i].label = TONAL_COMPONENT;
            power[i].link = LIST_END;
            if (last == LIST_END) head = i;
            else power[last].link = i;
            last = i;
        }
    int c = head;
    head = LIST_END;
    int last_kept = LIST_END, before_last = LIST_END;
    while (c != LIST_END) {
        const int w = width(c);
        for (int k = 2; k <= w; ++k) {
            const double edge = power[c].level_db - 7.0;
            if (edge < power[c - k].level_db || edge < power[c + k].level_db) {
                power[c].label = NOT_COMPONENT;
                break;
            }
        }
        if (power[c].label == TONAL_COMPONENT) {
            if (head == LIST_END) head = c;
            int next = power[c].link;
            while (next != LIST_END && next - c <= w) next = power[next].link;
            power[c].link = next;
            if (last_kept != LIST_END && c - last_kept <= w) {
                if (before_last == LIST_END) head = c;
                else power[before_last].link = c;
            }
            power[c].level_db = add_db(power[c].level_db, add_db(power[c - 1].level_db, power[c + 1].level_db));
            for (int k = 1; k <= w; ++k) {
                empty(power[c + k]);
                empty(power[c - k]);
            }
            before_last = last_kept;
            last_kept = c;
            c = power[c].link;
        } else {
            const int next = power[c].link;
            if (last_kept != LIST_END) power[last_kept].link = next;
            power[c].link = UNLISTED;
            c = next;
        }
    }
    return head;
}

// Every line's level, label and link and the head against the test neighbour
// by neighbour: noise, peaks on steps of 1 dB so that ties with the edge are
// common, and peaks around the lines where the neighbourhood widens.
TEST(TonalLabel, MatchesTheTestNeighbourByNeighbour) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> level(-20.0, 60.0);
    const int wide[] = {2, 3, 62, 63, 126, 127, 254, 255, 499, 500};
    for (int trial = 0; trial < 300; ++trial) {
        Spectrum p;
        for (int j = 0; j < LINES; ++j) {
            double v = level(rng);
            if (trial % 3 == 1) v = std::floor(v / 8.0);  // few levels: ties everywhere
            p[j] = SpectrumLine{v, NOT_COMPONENT, UNLISTED, j % 7};
        }
        for (int k = 0; k < 12; ++k) {
            const int at = std::max(2, trial % 2 ? wide[rng() % 10] + static_cast<int>(rng() % 5) - 2
                                                 : static_cast<int>(rng() % 500));
            p[at].level_db = trial % 3 == 2 ? p[at - 2].level_db + 7.0 : 40.0 + static_cast<int>(rng() % 30);
        }
        Spectrum want;
        std::memcpy(want, p, sizeof want);
        const int want_head = tonal_label_neighbour_by_neighbour(want);
        // The plain build and the AVX2 one (where it runs) alike.
        for (const bool avx2 : {false, true}) {
            Spectrum got;
            std::memcpy(got, p, sizeof got);
            const bool was = simd::set_avx2(avx2);
            const int head = tonal_components(got);
            simd::set_avx2(was);
            ASSERT_EQ(head, want_head) << trial << " avx2 " << avx2;
            for (int j = 0; j < LINES; ++j) {
                ASSERT_EQ(got[j].level_db, want[j].level_db) << trial << " avx2 " << avx2 << " line " << j;
                ASSERT_EQ(got[j].label, want[j].label) << trial << " avx2 " << avx2 << " line " << j;
                ASSERT_EQ(got[j].link, want[j].link) << trial << " avx2 " << avx2 << " line " << j;
            }
        }
    }
}

// --- non-tonal components -------------------------------------------------------

TEST(NoiseLabel, PositionIsEnergyWeightedAndAvoidsTonalLines) {
    // One band, lines 100..119; energy at 106 and 115: mean offset 10.5.
    const std::vector<int> band_edges{100, 120};
    for (bool tonal_at_110 : {false, true}) {
        Spectrum p;
        flat(p, FLOOR_DB);
        float energy[513] = {};
        for (int j : {106, 115}) {
            energy[j] = 1e-6f;
            p[j].level_db = 10.0 * std::log10(1e-6f) + 90.309;
        }
        if (tonal_at_110) p[110].label = TONAL_COMPONENT;
        const int head = noise_components(p, energy, band_edges);
        const int want = tonal_at_110 ? 109 : 110;
        ASSERT_EQ(list_of(p, head), std::vector<int>{want});
        EXPECT_EQ(p[want].label, NOISE_COMPONENT);
        const double line = 10.0 * std::log10(1e-6f) + 90.309;
        EXPECT_EQ(p[want].level_db, add_db(line, add_db(line, FLOOR_DB)));
        EXPECT_EQ(p[106].level_db, FLOOR_DB);  // absorbed
        EXPECT_EQ(p[115].level_db, FLOOR_DB);
    }
}

TEST(NoiseLabel, EmptyBandsYieldSilentMidpointComponents) {
    Spectrum p;
    flat(p, FLOOR_DB);
    float energy[513] = {};
    const int head = noise_components(p, energy, {0, 5, 9, 20});
    EXPECT_EQ(list_of(p, head), (std::vector<int>{2, 7, 14}));
    for (int i : {2, 7, 14}) EXPECT_EQ(p[i].level_db, FLOOR_DB);
}

// --- decimation -------------------------------------------------------------------

TEST(Subsampling, ThresholdInQuietAndHalfBarkRule) {
    struct Case {
        double bark_per_line, level100, level110;
        std::vector<int> want;
    } cases[] = {
        {0.10, 30.0, 30.0, {100, 110}},  // 1.0 Bark apart: both stay
        {0.04, 30.0, 30.0, {100}},       // 0.4 Bark, equal: the lower stays
        {0.04, 30.0, 31.0, {110}},       // 0.4 Bark: the louder stays
    };
    for (const Case& c : cases) {
        Spectrum p;
        flat(p, 0.0);
        const auto entries = dense_entries(c.bark_per_line, -1000.0);
        map_entries(p, entries);
        p[100].level_db = c.level100;
        p[110].level_db = c.level110;
        int tone = tonal_components(p), noise = LIST_END;
        ASSERT_EQ(list_of(p, tone), (std::vector<int>{100, 110}));
        decimate_components(p, entries, tone, noise);
        EXPECT_EQ(list_of(p, tone), c.want) << c.bark_per_line << " " << c.level110;
    }

    // Equal to the threshold in quiet stays; below it goes.
    for (double quiet_offset : {0.0, 1e-9}) {
        Spectrum p;
        flat(p, 0.0);
        auto entries = dense_entries(0.1, -1000.0);
        map_entries(p, entries);
        p[100].level_db = 30.0;
        int tone = tonal_components(p), noise = LIST_END;
        entries[p[100].entry].quiet_db = p[100].level_db + quiet_offset;
        decimate_components(p, entries, tone, noise);
        EXPECT_EQ(list_of(p, tone).size(), quiet_offset == 0.0 ? 1u : 0u);
    }
}

TEST(MakeMap, SharedLinesBelongToTheUpperEntry) {
    Spectrum p;
    flat(p, 0.0);
    std::vector<ThresholdEntry> entries(4);
    entries[1].line_index = 2;
    entries[2].line_index = 4;
    entries[3].line_index = 8;
    map_entries(p, entries);
    const int want[10] = {1, 1, 2, 2, 3, 3, 3, 3, 3, 0};
    for (int j = 0; j < 10; ++j) EXPECT_EQ(p[j].entry, want[j]) << j;
}

// --- threshold, minimum, SMR --------------------------------------------------------

TEST(Threshold, QuietThresholdDropsTwelveDbFrom96Kbps) {
    Spectrum p;
    flat(p, 0.0);
    std::vector<ThresholdEntry> entries(3);
    entries[1] = {10, 1.0, 20.0, 0.0};
    entries[2] = {20, 2.0, 30.0, 0.0};
    masking_thresholds(p, entries, LIST_END, LIST_END, 95);
    EXPECT_EQ(entries[1].mask_db, 20.0);
    EXPECT_EQ(entries[2].mask_db, 30.0);
    masking_thresholds(p, entries, LIST_END, LIST_END, 96);
    EXPECT_EQ(entries[1].mask_db, 8.0);
    EXPECT_EQ(entries[2].mask_db, 18.0);
}

TEST(Threshold, MaskingFunctionOfOneTonalComponent) {
    // A tonal masker at 60 dB on entry 1 (z = 5 Bark); entries 1..5 Bark away.
    Spectrum p;
    flat(p, 0.0);
    std::vector<ThresholdEntry> entries(8);
    const double z[8] = {0, 5.0, 2.0, 1.9, 4.5, 6.5, 12.9, 13.0};
    for (int i = 1; i < 8; ++i) entries[i] = {i * 10, z[i], -300.0, 0.0};
    map_entries(p, entries);
    // map_entries puts line 10 on entry 2; use a line that maps to entry 1.
    const int masker = 5;
    ASSERT_EQ(p[masker].entry, 1);
    p[masker].level_db = 60.0;
    p[masker].label = TONAL_COMPONENT;
    p[masker].link = LIST_END;
    masking_thresholds(p, entries, masker, LIST_END, 64);
    const double av = -1.525 - 0.275 * 5.0 - 4.5;
    const struct {
        int k;
        double vf;  // NAN: outside -3 <= dz < 8, only the floor remains
    } cases[] = {
        {1, 0.0},                         // dz = 0
        {2, 17.0 * (-3.0 + 1.0) - 30.0},  // dz = -3: lowest edge counted
        {3, NAN},                         // dz = -3.1
        {4, 30.0 * -0.5},                 // dz = -0.5
        {5, -0.5 * (17.0 - 9.0) - 17.0},  // dz = 1.5
        {6, -6.9 * (17.0 - 9.0) - 17.0},  // dz = 7.9
        {7, NAN},                         // dz = 8
    };
    for (const auto& c : cases) {
        const double want = std::isnan(c.vf) ? FLOOR_DB : 60.0 + av + c.vf;
        EXPECT_NEAR(entries[c.k].mask_db, want, 1e-9) << c.k;
    }
}

TEST(MinimumMask, WalkOverEntries) {
    std::vector<ThresholdEntry> entries(6);
    entries[1] = {5, 0, 0, 10.0};
    entries[2] = {20, 0, 0, 8.0};
    entries[3] = {21, 0, 0, 6.0};
    entries[4] = {60, 0, 0, 3.0};
    entries[5] = {100, 0, 50.0, 7.0};
    double ltmin[8];
    subband_minima(entries, ltmin, 8);
    // sb 2 has no entry and borrows entry 4's threshold without consuming it;
    // once entry 5 (the last) is next, the rest take its threshold in quiet.
    const double want[8] = {10.0, 6.0, 3.0, 3.0, 50.0, 50.0, 50.0, 50.0};
    for (int sb = 0; sb < 8; ++sb) EXPECT_EQ(ltmin[sb], want[sb]) << sb;
}

TEST(Smr, LargerOfSubbandLevelAndScaleFactorTerm) {
    const double sb_level[3] = {50.0, 80.0, -200.0};
    const double max_sc[3] = {1.0, 0.5, 1e-20};
    double ltmin[3] = {10.0, 20.0, 0.0};
    signal_to_mask(ltmin, sb_level, max_sc, 3);
    const double full = 20.0 * std::log10(32768.0) - 10.0;  // 80.3 dB
    EXPECT_NEAR(ltmin[0], full - 10.0, 1e-9);
    EXPECT_NEAR(ltmin[1], 80.0 - 20.0, 1e-9);  // scale term 74.3 is smaller
    EXPECT_NEAR(ltmin[2], -200.0, 1e-9);
}

// --- analysis blocks and spectra ------------------------------------------------

TEST(AnalysisBlock, FirstAndSecondFrame) {
    std::vector<Sample> fifo(FIFO_SIZE, 0);
    int off = 256;
    Sample f1[1152], f2[1152];
    for (int i = 0; i < 1152; ++i) {
        f1[i] = static_cast<Sample>(i + 1);
        f2[i] = static_cast<Sample>(-(i + 1));
    }
    int start = analysis_block(fifo.data(), off, f1);
    auto block = [&](int i) { return fifo[(start + i) % FIFO_SIZE]; };
    for (int i = 0; i < 192; ++i) ASSERT_EQ(block(i), 0.0) << i;
    for (int i = 192; i < 1024; ++i) ASSERT_EQ(block(i), i - 192 + 1) << i;
    start = analysis_block(fifo.data(), off, f2);
    for (int i = 0; i < 192; ++i) ASSERT_EQ(block(i), 960 + i + 1) << i;
    for (int i = 192; i < 1024; ++i) ASSERT_EQ(block(i), -(i - 192 + 1)) << i;
}

// A block that runs past the end of the ring gives what the same samples in
// one straight piece give, wherever it is cut (on and off a lane boundary),
// and samples as they come give what the same scaled to +-1 give.
TEST(Spectrum, BlockAcrossTheRingsEnd) {
    std::mt19937 rng(8);
    std::normal_distribution<double> g(0.0, 0.3 * 32768.0);
    std::vector<Sample> samples(1024);
    std::vector<double> block(1024);
    for (int i = 0; i < 1024; ++i) {
        samples[i] = static_cast<Sample>(g(rng));
        block[i] = samples[i] / 32768.0;
    }
    Spectrum want;
    double want_sb[32];
    float want_energy[513];
    line_spectrum(block.data(), 1024, 0, want, want_sb, want_energy);
    for (int start : {0, FIFO_SIZE - 1024, FIFO_SIZE - 1023, FIFO_SIZE - 512, FIFO_SIZE - 3, FIFO_SIZE - 1}) {
        for (const bool as_they_come : {false, true}) {
            std::vector<double> ring(FIFO_SIZE, 99.0);
            std::vector<Sample> sample_ring(FIFO_SIZE, 99.0f);
            for (int i = 0; i < 1024; ++i) {
                ring[(start + i) % FIFO_SIZE] = block[i];
                sample_ring[(start + i) % FIFO_SIZE] = samples[i];
            }
            Spectrum p;
            double sb_level[32];
            float energy[513];
            if (as_they_come) line_spectrum(sample_ring.data(), FIFO_SIZE, start, p, sb_level, energy);
            else line_spectrum(ring.data(), FIFO_SIZE, start, p, sb_level, energy);
            ASSERT_EQ(std::memcmp(energy, want_energy, sizeof energy), 0) << start << " " << as_they_come;
            ASSERT_EQ(std::memcmp(sb_level, want_sb, sizeof sb_level), 0) << start << " " << as_they_come;
            for (int j = 0; j < LINES; ++j)
                ASSERT_EQ(p[j].level_db, want[j].level_db) << start << " " << as_they_come << " line " << j;
        }
    }
}

TEST(Spectrum, SilenceAndTone) {
    Spectrum p;
    double sb_level[32];
    float energy[513];
    std::vector<double> block(1024, 0.0);
    line_spectrum(block.data(), 1024, 0, p, sb_level, energy);
    for (int i = 0; i < LINES; ++i) ASSERT_EQ(p[i].level_db, -109.691) << i;
    for (int sb = 0; sb < 32; ++sb) EXPECT_NEAR(sb_level[sb], -200.0, 1e-9);

    // A full-scale sine: its subband holds a quarter of 2^30, about 84.3 dB.
    for (int i = 0; i < 1024; ++i) block[i] = std::sin(2.0 * kPi * 1000.0 * i / 44100.0);
    line_spectrum(block.data(), 1024, 0, p, sb_level, energy);
    int peak = 0;
    for (int i = 1; i < LINES; ++i)
        if (p[i].level_db > p[peak].level_db) peak = i;
    EXPECT_EQ(peak, 23);  // 1000 Hz / 43.07 Hz
    EXPECT_NEAR(sb_level[1], 10.0 * std::log10(0.25 * 1073741824.0), 0.1);
    const int head = tonal_components(p);
    ASSERT_NE(head, LIST_END);
    EXPECT_EQ(head, 23);
}

// The subband levels are 10 log10 of the extended-precision sum of each
// subband's 16 line energies (times 2^30) from 1e-20, line by line; the
// levels of the lines are 10 log10 of each energy plus 90.309, or the floor's.
TEST(Spectrum, LevelsAreTheSumsOfTheLineEnergies) {
    std::mt19937 rng(4);
    std::normal_distribution<double> g(0.0, 1.0);
    for (int trial = 0; trial < 12; ++trial) {
        std::vector<double> block(1024);
        const double scale = std::pow(10.0, -(trial % 6));  // down to energies below the floor
        for (int i = 0; i < 1024; ++i)
            block[i] = trial % 4 == 3 ? scale * std::sin(2.0 * kPi * (37 * trial + 11) * i / 1024.0) : scale * g(rng);
        if (trial == 5) std::fill(block.begin() + 512, block.end(), 0.0);
        Spectrum p;
        double sb_level[32];
        float energy[513];
        line_spectrum(block.data(), 1024, 0, p, sb_level, energy);
        for (int sb = 0; sb < 32; ++sb) {
            long double sum = 1e-20;
            for (int j = 16 * sb; j < 16 * sb + 16; ++j) sum += 1073741824.0 * energy[j];
            const double want = 10.0 * std::log10(static_cast<double>(sum));
            ASSERT_EQ(sb_level[sb], want) << "trial " << trial << " subband " << sb;
        }
        for (int j = 0; j < LINES; ++j) {
            const double want = energy[j] >= 1e-20 ? 10.0 * std::log10(static_cast<double>(energy[j])) + 90.309 : FLOOR_DB + 90.309;
            ASSERT_EQ(p[j].level_db, want) << "trial " << trial << " line " << j;
        }
    }
}

// --- whole frames ---------------------------------------------------------------------

TEST(PsychoI, SilenceGivesThresholdInQuiet) {
    const Tables t = read_tables(0, TableSource(QUAVREL_TABLES), {});
    for (int bitrate_index : {8 /* 128 kbps: 64 per channel */, 10 /* 192: 96 per channel */}) {
        Stream44 s(2, bitrate_index);
        PsychoModel1 model(TableSource(QUAVREL_TABLES), {});
        static PcmBuffer buffer = {};
        BandValues max_sc, ltmin;
        for (auto& row : max_sc)
            for (double& v : row) v = 1e-20;
        for (auto& row : ltmin)
            for (double& v : row) v = 1234.0;
        model.analyse(buffer, max_sc, ltmin, s.info);
        const double drop = bitrate_index == 10 ? 12.0 : 0.0;
        // The lowest threshold in quiet of the entries in each subband.
        double want[32];
        for (double& w : want) w = 1e9;
        for (size_t i = 1; i < t.entries.size(); ++i) {
            const int sb = t.entries[i].line_index / 16;
            if (sb < 32) want[sb] = std::min(want[sb], t.entries[i].quiet_db - drop);
        }
        for (int ch = 0; ch < 2; ++ch) {
            for (int sb = 0; sb < 30; ++sb) EXPECT_NEAR(ltmin[ch][sb], -200.0 - want[sb], 1e-9) << sb;
            EXPECT_EQ(ltmin[ch][30], 1234.0);  // above sblimit: untouched
        }
    }
}

TEST(PsychoI, SilenceNoiseComponentsSitAtBandStarts) {
    const Tables t = read_tables(0, TableSource(QUAVREL_TABLES), {});
    Spectrum p;
    double sb_level[32];
    float energy[513];
    std::vector<double> block(1024, 0.0);
    line_spectrum(block.data(), 1024, 0, p, sb_level, energy);
    map_entries(p, t.entries);
    int tone = tonal_components(p);
    int noise = noise_components(p, energy, t.band_edges);
    EXPECT_EQ(tone, LIST_END);
    EXPECT_EQ(list_of(p, noise), std::vector<int>(t.band_edges.begin(), t.band_edges.end() - 1));
    decimate_components(p, t.entries, tone, noise);
    EXPECT_EQ(noise, LIST_END);
}

TEST(PsychoI, ToneIsMaskedOnlyInItsOwnSubband) {
    Stream44 s(1, 8);
    PsychoModel1 model(TableSource(QUAVREL_TABLES), {});
    static PcmBuffer buffer = {};
    BandValues max_sc = {}, ltmin = {};
    for (double& v : max_sc[0]) v = 1e-20;
    for (int frame = 0; frame < 2; ++frame) {
        sine(buffer[0], 1152, 1000.0, 0.5, frame * 1152L);
        model.analyse(buffer, max_sc, ltmin, s.info);
    }
    EXPECT_GT(ltmin[0][1], 40.0);  // 1 kHz lies in subband 1 (689..1378 Hz)
    for (int sb = 2; sb < 30; ++sb) EXPECT_LT(ltmin[0][sb], 0.0) << sb;
    EXPECT_EQ(ltmin[1][1], 0.0);  // single channel: row 1 untouched
}

TEST(PsychoI, WhiteNoiseHasOnlyChancePeaksAsTonalComponents) {
    // Random peaks can pass the 7 dB test, so white noise is not free of tonal
    // components; but only a few of its ~170 local maxima survive.
    const Tables t = read_tables(0, TableSource(QUAVREL_TABLES), {});
    for (unsigned seed = 1; seed <= 8; ++seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> g(0.0, 0.1);
        std::vector<double> block(1024);
        for (double& v : block) v = g(rng);
        Spectrum p;
        double sb_level[32];
        float energy[513];
        line_spectrum(block.data(), 1024, 0, p, sb_level, energy);
        int maxima = 0;
        for (int i = 2; i < 500; ++i)
            maxima += p[i].level_db > p[i - 1].level_db && p[i].level_db >= p[i + 1].level_db;
        map_entries(p, t.entries);
        int tone = tonal_components(p);
        int noise = noise_components(p, energy, t.band_edges);
        decimate_components(p, t.entries, tone, noise);
        EXPECT_GT(maxima, 120) << seed;
        EXPECT_LE(list_of(p, tone).size(), 8u) << seed;
        EXPECT_GE(list_of(p, noise).size(), 15u) << seed;  // audible below the top bands
    }
}
