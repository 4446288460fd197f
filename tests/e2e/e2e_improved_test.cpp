// -x, the improved coding decisions, through the real programs: the streams
// stay valid and exactly their headers' length in every mode, the low
// bitrates decode cleanly in every mode and sampling rate and code the same
// bytes on any number of threads, intensity-coded parts keep their level, and
// the narrowest joint-stereo bound is left to 112 kbps.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <iostream>

#include "support.h"

using namespace qtest;

namespace {

Encoded encode(const std::string& program, const std::vector<int16_t>& pcm, long rate,
               std::vector<std::string> args, const TempDir& dir, const std::string& name = "out.mp2") {
    args.insert(args.end(), {"-s", khz(rate)});
    return encode_raw(program, pcm, args, dir, name);
}

// Music-like tones with a noise burst: transients, silence-free, different channels.
std::vector<int16_t> busy_signal(int channels, long rate) {
    auto s = music(channels, rate, 2.0, 3);
    const auto burst = noise(channels, rate, 0.5, 0.4, 9);
    const size_t at = s.size() / 3;
    for (size_t i = 0; i < burst.size() && at + i < s.size(); ++i)
        s[at + i] = static_cast<int16_t>((s[at + i] + burst[i]) / 2);
    return s;
}

// One channel of tones below 3 kHz over noise of one step of 16-bit PCM,
// the middle second the noise alone.
std::vector<int16_t> band_limited_with_pause(long rate) {
    auto s = tones({{{300.0, 0.3}, {1100.0, 0.1}, {2700.0, 0.03}}}, 1, rate, 3.0);
    const auto floor = noise(1, rate, 3.0, 1.0 / 32768.0, 4);
    for (size_t i = 0; i < s.size(); ++i) {
        const bool pause = i >= s.size() / 3 && i < 2 * s.size() / 3;
        s[i] = static_cast<int16_t>((pause ? 0 : s[i]) + floor[i]);
    }
    return s;
}

TEST(Improved, StreamsDecodeCleanlyAndKeepTheirLength) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        long rate;
        int in_channels, out_channels;
        double min_snr;  // dB, every channel
        bool cbr_program = false;
    } cases[] = {
        {"m1_joint_32..384_44k", {}, 44100, 2, 2, 0.0},  // bitrates filled in below
        {"m1_joint_96_32k_crc", {"-b", "96", "-e"}, 32000, 2, 2, 8.0},
        {"m1_joint_128_48k", {"-b", "128"}, 48000, 2, 2, 8.0},
        {"m2_joint_160_44k_crc", {"-p", "2", "-b", "160", "-e"}, 44100, 2, 2, 9.0},
        {"fast_joint_64_48k", {"-f", "-b", "64"}, 48000, 2, 2, 7.0},
        {"m1_stereo_192_48k", {"-m", "s"}, 48000, 2, 2, 10.0},
        {"m2_dual_256_32k_crc", {"-p", "2", "-m", "d", "-b", "256", "-e"}, 32000, 2, 2, 15.0},
        {"m1_mono_64_44k", {"-m", "m", "-b", "64"}, 44100, 1, 1, 9.0},
        {"m2_downmix_96_48k_crc", {"-p", "2", "-a", "-b", "96", "-e"}, 48000, 2, 1, 10.0},
        {"m1_lsf_joint_64_22k", {"-b", "64"}, 22050, 2, 2, 8.0},
        {"m1_lsf_joint_32_16k_crc", {"-b", "32", "-e"}, 16000, 2, 2, 6.0},
        {"m1_lsf_mono_48_24k", {"-m", "m", "-b", "48"}, 24000, 1, 1, 10.0},
        {"m1_vbr_2_joint_44k_crc", {"-v", "2", "-m", "j", "-e"}, 44100, 2, 2, 9.0},
        {"m1_quick_4_joint_112_44k", {"-q", "4", "-b", "112"}, 44100, 2, 2, 8.0},
        {"cbr_m1_joint_128_44k", {"-b", "128"}, 44100, 2, 2, 8.0, true},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<std::string>> runs;
        if (c.args.empty())
            for (const char* kbps : {"32", "48", "64", "96", "112", "160", "224", "320", "384"})
                runs.push_back({"-b", kbps});
        else
            runs.push_back(c.args);
        for (std::vector<std::string> args : runs) {
            const std::string what = std::string(c.name) + " " + args[args.size() - 1];
            args.push_back("-x");
            TempDir dir;
            const auto input = busy_signal(c.in_channels, c.rate);
            const Encoded e = encode(c.cbr_program ? quavrel_cbr_bin() : quavrel_bin(), input, c.rate, args, dir);
            ASSERT_EQ(e.run.exit_code, 0) << what << e.run.out << e.run.err;
            EXPECT_FALSE(contains(e.run.out, "Not scaled properly")) << what;
            EXPECT_FALSE(contains(e.run.err, "Sent ")) << what;

            // Every frame is exactly its header's length: the frames tile the file.
            const size_t frames = stream_frames(input.size() / static_cast<size_t>(c.in_channels));
            ASSERT_EQ(e.frames.size(), frames) << what;
            size_t length = 0;
            for (const auto& f : e.frames) length += f.length;
            EXPECT_EQ(e.bytes.size(), length) << what;

            const MadCheck m = check_mad(dir.file("out.mp2"));
            EXPECT_EQ(m.errors, 0) << what << ": " << m.first_error;
            EXPECT_EQ(static_cast<size_t>(m.frames), frames) << what;

            const Decoded d = decode_mpg123(dir.file("out.mp2"));
            ASSERT_TRUE(d.ok) << what << ": " << d.error;
            ASSERT_EQ(d.channels, c.out_channels) << what;
            EXPECT_EQ(d.pcm.size(), frames * 1152 * static_cast<size_t>(c.out_channels)) << what;
            if (c.min_snr > 0.0) {
                std::vector<int16_t> reference = input;
                if (c.out_channels < c.in_channels) {
                    reference.resize(input.size() / 2);
                    for (size_t i = 0; i < reference.size(); ++i)
                        reference[i] = static_cast<int16_t>((input[2 * i] + input[2 * i + 1]) / 2);
                }
                for (int ch = 0; ch < c.out_channels; ++ch) {
                    const double snr = snr_db(reference, d.pcm, c.out_channels, ch);
                    std::cout << "[ snr ] " << what << " ch" << ch << " " << snr << " dB\n";
                    EXPECT_GE(snr, c.min_snr) << what << " channel " << ch;
                }
            }
        }
    }
}

// The bitrates from 32 to 128 kbps of a sampling rate, as -b takes them.
std::vector<std::string> low_bitrates(long rate) {
    if (rate < 32000) return {"32", "40", "48", "56", "64", "80", "96", "112", "128"};
    return {"32", "48", "56", "64", "80", "96", "112", "128"};
}

const long kRates[] = {32000, 44100, 48000, 16000, 22050, 24000};

struct ModeCase {
    const char* mode;
    int in_channels, out_channels;
};
const ModeCase kModes[] = {{"s", 2, 2}, {"d", 2, 2}, {"j", 2, 2}, {"m", 1, 1}};

TEST(Improved, LowBitratesDecodeCleanlyInEveryModeAndRate) {
    // Where the bits are fewest, the decisions of -x leave the most subbands
    // empty, code the rest with the coarsest quantizers, and (in joint stereo)
    // take the widest range of bounds; every such stream must still be exact.
    int tried = 0;
    for (const long rate : kRates)
        for (const ModeCase& mode : kModes) {
            const auto input = busy_signal(mode.in_channels, rate);
            const size_t frames = stream_frames(input.size() / static_cast<size_t>(mode.in_channels));
            for (const std::string& kbps : low_bitrates(rate))
                for (const bool crc : {false, true}) {
                    // Both models where model 2 runs (not at the low sampling rates).
                    const char* model = rate >= 32000 && (tried / 2) % 2 ? "2" : "1";
                    ++tried;
                    std::vector<std::string> args = {"-m", mode.mode, "-b", kbps, "-p", model, "-x"};
                    if (crc) args.push_back("-e");
                    const std::string what = std::string("-m ") + mode.mode + " -b " + kbps + " -p " + model +
                                             (crc ? " -e" : "") + " at " + std::to_string(rate) + " Hz";
                    TempDir dir;
                    const Encoded e = encode(quavrel_bin(), input, rate, args, dir);
                    ASSERT_EQ(e.run.exit_code, 0) << what << e.run.err;
                    EXPECT_FALSE(contains(e.run.out, "Not scaled properly")) << what;
                    EXPECT_FALSE(contains(e.run.err, "Sent ")) << what;
                    ASSERT_EQ(e.frames.size(), frames) << what;
                    size_t length = 0;
                    for (const auto& f : e.frames) {
                        length += f.length;
                        EXPECT_EQ(f.protection_bit, crc ? 0 : 1) << what;
                    }
                    EXPECT_EQ(e.bytes.size(), length) << what;

                    const MadCheck m = check_mad(dir.file("out.mp2"));
                    EXPECT_EQ(m.errors, 0) << what << ": " << m.first_error;
                    EXPECT_EQ(static_cast<size_t>(m.frames), frames) << what;
                    const Decoded d = decode_mpg123(dir.file("out.mp2"));
                    ASSERT_TRUE(d.ok) << what << ": " << d.error;
                    EXPECT_EQ(d.channels, mode.out_channels) << what;
                    EXPECT_EQ(d.rate, rate) << what;
                    EXPECT_EQ(d.pcm.size(), frames * 1152 * static_cast<size_t>(mode.out_channels)) << what;
                }
        }
}

TEST(Improved, EightThreadsCodeTheBytesOfOneAtLowBitrates) {
    // Every -x decision looks at its frame alone, or at what the frames before
    // decided (the bitrate of VBR, the allocation where two channels share up
    // to 160 kbps), so the blocks of frames the threads code in any order give
    // the one thread's stream.
    for (const long rate : {48000L, 44100L, 32000L, 22050L})
        for (const ModeCase& mode : kModes)
            for (const bool band_limited : {false, true}) {
                // One channel also gets a signal whose top holds nothing but
                // rounding noise, with a pause of it alone: the subbands coded
                // vary from frame to frame.
                if (band_limited && mode.in_channels != 1) continue;
                const auto input = band_limited ? band_limited_with_pause(rate) : music(mode.in_channels, rate, 3.0, 5);
                // Two channels up to 160 kbps: the allocation remembers the frame before's.
                std::vector<std::string> rates = low_bitrates(rate);
                if (mode.in_channels == 2 && rate >= 32000) rates.push_back("160");
                for (const std::string& kbps : rates) {
                    const char* model = rate >= 32000 && kbps.size() == 3 ? "2" : "1";
                    std::string bytes[2];
                    for (int t = 0; t < 2; ++t) {
                        TempDir dir;
                        const Encoded e = encode(quavrel_bin(), input, rate,
                                                 {"-m", mode.mode, "-b", kbps, "-p", model, "-x", "-j", t ? "8" : "1"}, dir);
                        ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
                        bytes[t] = e.bytes;
                    }
                    EXPECT_EQ(sha256_hex(bytes[1]), sha256_hex(bytes[0]))
                        << "-m " << mode.mode << " -b " << kbps << " -p " << model << " at " << rate << " Hz"
                        << (band_limited ? ", band-limited" : "");
                }
            }
}

// Amplitude of the tone `freq` in samples [begin, begin + n) of one channel.
double tone_level(const std::vector<int16_t>& pcm, int channels, int ch, size_t begin, size_t n, double freq,
                  long rate) {
    std::complex<double> sum = 0.0;
    for (size_t i = begin; i < begin + n; ++i) {
        const double phase = 2 * M_PI * freq * static_cast<double>(i) / static_cast<double>(rate);
        sum += static_cast<double>(pcm[i * static_cast<size_t>(channels) + static_cast<size_t>(ch)]) *
               std::polar(1.0, -phase);
    }
    return 2.0 * std::abs(sum) / static_cast<double>(n);
}

TEST(Improved, IntensityCodedPartsKeepTheirLevel) {
    // A tone in subband 20 (coded from any bound up) that falls and rises by 2
    // dB per part, so that neighbouring parts differ by one scale factor step;
    // noise shared by both channels keeps the frames in joint stereo. The
    // right channel is the left one at 0.7.
    struct Case {
        long rate;
        const char* kbps;
        bool one_step;  // -x sends parts one step apart with one factor
    } cases[] = {{44100, "160", false}, {44100, "128", true}, {48000, "112", true}, {32000, "112", true}};
    for (const Case& c : cases) {
        const long rate = c.rate;
        const double freq = 20.5 * static_cast<double>(rate) / 64.0;
        const size_t n = 3 * static_cast<size_t>(rate);
        std::vector<int16_t> pcm(2 * n);
        const auto shared_noise = noise(1, rate, 3.0, 0.05, 4);
        for (size_t i = 0; i < n; ++i) {
            const double part = static_cast<double>(i) / 384.0;
            const double down = std::fmod(part, 12.0);
            const double db = 2.0 * (down < 6.0 ? down : 12.0 - down);
            const double v = 0.4 * std::pow(10.0, -db / 20.0) *
                                 std::sin(2 * M_PI * freq * static_cast<double>(i) / static_cast<double>(rate)) +
                             shared_noise[i] / 32767.0;
            pcm[2 * i] = static_cast<int16_t>(std::lround(v * 32767.0));
            pcm[2 * i + 1] = static_cast<int16_t>(std::lround(0.7 * v * 32767.0));
        }
        const std::string what = std::string(c.kbps) + " kbps at " + std::to_string(rate) + " Hz";

        double worst[2] = {0.0, 0.0};  // default, -x: largest level error of a part, dB
        double mean[2] = {0.0, 0.0};   // and the mean
        for (int improved = 0; improved < 2; ++improved) {
            TempDir dir;
            std::vector<std::string> args = {"-b", c.kbps};
            if (improved) args.push_back("-x");
            const Encoded e = encode(quavrel_bin(), pcm, rate, args, dir);
            ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
            size_t joint = 0;
            for (const auto& f : e.frames) joint += f.mode == 1;
            ASSERT_GT(joint, e.frames.size() * 9 / 10) << what << ": the fixture must be coded in joint stereo";

            const Decoded d = decode_mpg123(dir.file("out.mp2"));
            ASSERT_TRUE(d.ok) << d.error;
            // Windows of one part, in the middle of the parts as the encoder cut
            // them (the analysis filter delays by 224 samples of the 481 of the codec).
            int parts = 0;
            for (size_t begin = 1152 * 4 + 96 - 224; begin + 192 + 481 + 1152 < n; begin += 384)
                for (int ch = 0; ch < 2; ++ch) {
                    const double in = tone_level(pcm, 2, ch, begin, 192, freq, rate);
                    const double out = tone_level(d.pcm, 2, ch, begin + 481, 192, freq, rate);
                    const double error = std::fabs(20.0 * std::log10(out / in));
                    worst[improved] = std::max(worst[improved], error);
                    mean[improved] += error;
                    ++parts;
                }
            mean[improved] /= parts;
        }
        std::cout << "[ level ] " << what << ": error of a part, largest and mean: default " << worst[0] << " and "
                  << mean[0] << " dB, -x " << worst[1] << " and " << mean[1] << " dB\n";
        // Merged scale factors make a quieter part up to 4 dB too loud, on top of
        // the rounding to whole scale factor steps (2 dB); -x leaves only the
        // rounding and the quantization of the shared samples, which the
        // coarsest quantizers of a part can push a little past one step. Where
        // it sends parts one step apart as one, their factor lies between
        // them: about a dB more.
        EXPECT_GT(worst[0], 4.0) << what << ": the fixture must show merged scale factors";
        EXPECT_LT(worst[1], c.one_step ? 3.5 : 2.5) << what;
        EXPECT_LT(mean[1], mean[0] / 2) << what;
    }
}

TEST(Improved, TheNarrowestBoundOnlyAt112Kbps) {
    // At low bitrates the plain decision falls back to bound 4 in most frames;
    // -x takes it only at 112 kbps, and not at 32 kHz.
    struct Case {
        long rate;
        const char* kbps;
        bool improved_takes_it;
    } cases[] = {{48000, "64", false}, {48000, "96", false}, {48000, "112", true},
                 {48000, "128", false}, {32000, "112", false}};
    for (const Case& c : cases) {
        const std::string what = std::string(c.kbps) + " kbps at " + std::to_string(c.rate) + " Hz";
        int narrowest[2] = {0, 0};
        for (int improved = 0; improved < 2; ++improved) {
            TempDir dir;
            std::vector<std::string> args = {"-b", c.kbps};
            if (improved) args.push_back("-x");
            const Encoded e = encode(quavrel_bin(), busy_signal(2, c.rate), c.rate, args, dir);
            ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
            for (const auto& f : e.frames) narrowest[improved] += f.mode == 1 && f.mode_extension == 0;
        }
        EXPECT_GT(narrowest[0], 0) << what;
        if (c.improved_takes_it)
            EXPECT_GT(narrowest[1], 0) << what;
        else
            EXPECT_EQ(narrowest[1], 0) << what;
    }
}

}  // namespace
