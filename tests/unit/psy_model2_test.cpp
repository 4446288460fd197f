// Psychoacoustic model 2: rates, partitions, prediction state and tonality.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "analysis/fft.h"
#include "analysis/model2.h"
#include "support.h"

using namespace quavrel;
using namespace quavrel::detail;

namespace {

const double kPi = std::acos(-1.0);
// Rounding 44.1 to float first gives 44099.998474 rather than 44100, so tests using this rate also
// show that the model rounds before it picks a table.
const double k441 = static_cast<double>(static_cast<float>(44.1)) * 1000.0;  // as the frame loop passes it

// A model on the repository's tables whose messages are kept.
struct Model {
    // Declared before the model because members are initialised in this order and the model's
    // constructor is handed the messages.
    qtest::CapturedMessages messages;
    PsychoModel2 model{TableSource(QUAVREL_TABLES), messages.messages};
};

// `start` is the index of the first sample in an endless sine, so frames made with start = f *
// 1152 join without a phase jump.
std::vector<Sample> sine(long n, double freq, double rate, double amplitude, long start = 0) {
    std::vector<Sample> v(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i)
        v[i] = static_cast<Sample>(std::lround(amplitude * 32767.0 * std::sin(2.0 * kPi * freq * (start + i) / rate)));
    return v;
}

// Magnitudes of one analysis block as the model computes them.
std::vector<float> magnitudes(const Model2View& v, const Sample* block) {
    float w[1024], energy[1024], phase[1024] = {};
    for (int j = 0; j < 1024; ++j) w[j] = static_cast<float>(v.window[j] * block[j]);
    fft(w, energy, phase, 1024);
    std::vector<float> r(513);
    // The root is taken in double and then narrowed. Callers compare these values with ASSERT_EQ,
    // so a different rounding here would fail the test.
    for (int j = 0; j < 513; ++j) r[j] = static_cast<float>(std::sqrt(static_cast<double>(energy[j])));
    return r;
}

// Each channel has two neighbouring slots of MODEL2_LINES floats: channel 1, slot 0 begins at 2 *
// MODEL2_LINES.
const float* slot(const float* base, int channel, int s) {
    return base + (channel * 2 + s) * MODEL2_LINES;
}

}  // namespace

TEST(Psy2Rate, RoundedRateSelectsTable) {
    // The two halves fix the direction of rounding: 44099.5 must become 44100 and 44100.5 must
    // become 44101, which has no table. Rounding halves to even would accept both.
    const struct {
        double rate;
        int want;
    } cases[] = {
        {32000.0, 0}, {k441, 1}, {48000.0, 2}, {44099.5, 1}, {44100.5, -1},
        {22049.999237060547, -1}, {24000.0, -1}, {16000.0, -1},
    };
    EXPECT_NEAR(k441, 44099.998474121094, 1e-9);
    for (const auto& c : cases) EXPECT_EQ(model2_rate_index(c.rate), c.want) << c.rate;
}

TEST(Psy2Rate, LowSamplingFrequencyEndsTheRun) {
    Model m;
    Sample samples[1152] = {}, history[MODEL2_HISTORY] = {};
    float smr[32];
    try {
        m.model.analyse(samples, history, 0, smr, 22049.999237060547);
        // FAIL returns from the test, so the check after the handler runs only when the error was
        // thrown.
        FAIL() << "no error";
    } catch (const Failure& e) {
        EXPECT_EQ(std::string(e.what()), "error, invalid sampling frequency: 22050 Hz\n");
        EXPECT_EQ(e.code(), QUAVREL_ERROR_MODEL_RATE);
    }
    EXPECT_EQ(m.messages.notices, "");
}

TEST(Psy2Setup, PartitionsPerRate) {
    const struct {
        double rate;
        int index, partitions;
    } cases[] = {{32000.0, 0, 59}, {k441, 1, 63}, {48000.0, 2, 63}};
    for (const auto& c : cases) {
        // A fresh model for each rate keeps the notices to a single message, which is compared
        // whole below.
        Model m;
        Sample samples[1152] = {}, history[MODEL2_HISTORY] = {};
        float smr[32];
        m.model.analyse(samples, history, 0, smr, c.rate);
        EXPECT_EQ(m.messages.notices, "absthr[][] sampling frequency index: " + std::to_string(c.index) + "\n");
        const Model2View v = m.model.view();
        EXPECT_EQ(v.rate_index, c.index);
        int used = 0, lines = 0;
        for (int p = 0; p < MODEL2_PARTITIONS; ++p) {
            if (v.partition_lines[p] > 0) ++used;
            lines += v.partition_lines[p];
        }
        EXPECT_EQ(used, c.partitions) << c.rate;
        EXPECT_EQ(lines, 513);
        for (int p = c.partitions; p < MODEL2_PARTITIONS; ++p) EXPECT_EQ(v.partition_rate[p], 0.0f);
        EXPECT_EQ(v.partition[0], 0);
        EXPECT_EQ(v.partition[512], c.partitions - 1);
        // A falling partition number wraps to a huge unsigned value and fails too, so this one
        // check allows steps of 0 or 1 only. With both ends fixed above, no partition is skipped.
        for (int j = 1; j < 513; ++j) ASSERT_LE(v.partition[j] - v.partition[j - 1], 1u) << j;
    }
}

TEST(Psy2Analysis, FirstCallBlocksAndPredictions) {
    Model m;
    PsychoModel2& model = m.model;
    const std::vector<Sample> frame = sine(1152, 1000.0, 44100.0, 0.5);
    Sample history[MODEL2_HISTORY] = {};
    float smr[32];
    model.analyse(frame.data(), history, 0, smr, k441);
    const Model2View v = model.view();

    // The caller's history ends holding samples 96..1151.
    for (int j = 0; j < MODEL2_HISTORY; ++j) ASSERT_EQ(history[j], frame[96 + j]) << j;

    // Granule 0 (slot 1): 480 zeros and samples 0..543; granule 1 (slot 0): samples 96..1119.
    std::vector<Sample> block0(1024, 0);
    // 480 + 544 fills the 1024 samples. The next block starts 576 samples later, at 576 - 480 = 96
    // in the frame.
    std::copy(frame.begin(), frame.begin() + 544, block0.begin() + 480);
    const std::vector<float> r0 = magnitudes(v, block0.data());
    const std::vector<float> r1 = magnitudes(v, frame.data() + 96);
    for (int j = 0; j < 513; ++j) {
        ASSERT_EQ(slot(v.r, 0, 1)[j], r0[j]) << j;
        ASSERT_EQ(slot(v.r, 0, 0)[j], r1[j]) << j;
    }

    // The second analysis predicts from the first alone: twice its magnitude and phase.
    for (int j = 0; j < 513; ++j) {
        const float want = unpredictability(slot(v.r, 0, 0)[j], slot(v.saved_phase, 0, 0)[j],
                                            2.0f * slot(v.r, 0, 1)[j], 2.0f * slot(v.saved_phase, 0, 1)[j]);
        // `c` is compared after both granules, so it must hold the result of the second one.
        ASSERT_EQ(v.c[j], want) << j;
    }
    // Channel 1 was not touched.
    for (int j = 0; j < 513; ++j) ASSERT_EQ(slot(v.r, 1, 0)[j], 0.0f);

    // smr_out is the larger granule value.
    for (int sb = 0; sb < 32; ++sb) EXPECT_EQ(smr[sb], std::max(v.granule_snr[sb], v.granule_snr[32 + sb]));
}

TEST(Psy2Analysis, UnpredictabilityWithoutPrediction) {
    // With zero predictions every line with a magnitude is fully unpredictable.
    for (float ph : {0.0f, 1.0f, -2.0f, 3.9f}) EXPECT_NEAR(unpredictability(5.0f, ph, 0.0f, 0.0f), 1.0f, 1e-6f);
    // With no magnitude on either side a relative distance would be 0 / 0; the result has to be 0,
    // not NaN.
    EXPECT_EQ(unpredictability(0.0f, 0.0f, 0.0f, 0.0f), 0.0f);
    // A phase one full turn away is the same point, so the distance vanishes up to the float error
    // of 2 pi.
    EXPECT_NEAR(unpredictability(3.0f, 0.5f, 3.0f, 0.5f + 2.0f * static_cast<float>(kPi)), 0.0f, 1e-6f);
}

TEST(Psy2Tonality, SteadySineIsTonalAndNoiseIsNot) {
    Model m;
    PsychoModel2& model = m.model;
    Sample history[2][MODEL2_HISTORY] = {};
    float smr[32];
    std::mt19937 rng(3);
    std::normal_distribution<double> g(0.0, 3000.0);
    // The checks wait for the fourth frame, when the predictions rest on earlier blocks full of
    // signal instead of the zeros at the start.
    for (int f = 0; f < 4; ++f) {
        const std::vector<Sample> tone = sine(1152, 1000.0, 44100.0, 0.5, f * 1152L);
        model.analyse(tone.data(), history[0], 0, smr, k441);
        if (f == 3) {
            const Model2View v = model.view();
            // The tone's partitions: cb clipped to 0.05, tonality 1.
            EXPECT_EQ(v.cb[v.partition[23]], 0.05f);
            EXPECT_GT(smr[1], 20.0f);
        }
        std::vector<Sample> noise(1152);
        for (Sample& s : noise) s = static_cast<Sample>(std::clamp(std::lround(g(rng)), -32768L, 32767L));
        model.analyse(noise.data(), history[1], 1, smr, k441);
        if (f == 3) {
            const Model2View v = model.view();
            int noisy = 0;
            // Exact equality picks out the partitions that reached the clip; up to three of the 63
            // may miss it by chance.
            for (int p = 0; p < 63; ++p) noisy += v.cb[p] == 0.5f;
            EXPECT_GE(noisy, 60);  // clipped at 0.5: tonality 0
        }
    }
}

TEST(Psy2Analysis, SilenceFollowsFloorAndThresholdInQuiet) {
    Model m;
    PsychoModel2& model = m.model;
    Sample samples[1152] = {}, history[MODEL2_HISTORY] = {};
    float smr[32];
    model.analyse(samples, history, 0, smr, 48000.0);
    const Model2View v = model.view();
    for (int j = 1; j < 512; ++j) ASSERT_EQ(v.energy[j], 0.0005f);
    for (int sb = 13; sb < 32; ++sb) {
        float e = 0.0f, t = 0.0f;
        // Both borders count, 17 lines in all: subband 13 takes 208..224 and subband 14 starts
        // again at 224. Subband 31 ends at 512, the last line.
        for (int j = 16 * sb; j <= 16 * sb + 16; ++j) {
            e += v.energy[j];
            t += v.quiet_threshold[j];
        }
        EXPECT_NEAR(smr[sb], 10.0 * std::log10(e / t), 1e-3) << sb;
    }
    // The lower subbands are only required to be finite, which rules out a logarithm of zero or a
    // division by zero on silence.
    for (int sb = 0; sb < 13; ++sb) EXPECT_TRUE(std::isfinite(smr[sb])) << sb;
}
