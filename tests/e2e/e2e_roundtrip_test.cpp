// Encodes test signals with the real program, decodes the streams with two
// independent decoders and compares the result with the input.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

#include "support.h"

using namespace qtest;

namespace {

// Checks the encoder end to end: each case synthesises two seconds of PCM, encodes it with one set
// of options, decodes the stream and measures how close the result is to the input. cases()
// supplies the table, make_signal() turns a row's signal kind into samples, and mixdown() supplies
// the expected samples when two input channels become one. The stream must first pass the
// structural checks in both decoders, with the expected rate, channels and length. Only then is
// the signal-to-noise ratio of each channel held against the row's floor.
enum class Signal { Tones, Noise, Music, FullScale };

// One row of the table. The channel counts must describe what the options do: a row with two input
// channels and one output channel is compared with the average of its input, any other with the
// input itself.
struct Case {
    const char* name;
    std::vector<std::string> args;  // options; -s is added from `rate`
    long rate;
    int in_channels;
    // What the decoder must report, not something passed to the program.
    int out_channels;
    Signal signal;
    double min_snr;  // dB, every channel
};

// Returns interleaved samples, `rate` * `seconds` for each channel.
std::vector<int16_t> make_signal(Signal s, int channels, long rate, double seconds) {
    switch (s) {
        case Signal::Tones:
            return tones({{{440, 0.3}, {3000, 0.1}}, {{1000, 0.25}, {5000, 0.05}}}, channels, rate, seconds);
        case Signal::Noise:
            return noise(channels, rate, seconds, 0.2);
        case Signal::Music:
            return music(channels, rate, seconds);
        case Signal::FullScale: {
            // A square wave between the extreme sample values, opposite in the two channels.
            auto s = std::vector<int16_t>(static_cast<size_t>(seconds * static_cast<double>(rate)) * static_cast<size_t>(channels));
            for (size_t i = 0; i < s.size(); ++i) {
                // The level changes every 50 samples per channel, a period of 100, which is 480 Hz
                // at 48 kHz. In stereo, i = 0 gives 32767 and i = 1 gives -32768; from i = 100 the
                // two are swapped.
                const bool high = ((i / static_cast<size_t>(channels)) / 50) % 2 == 0;
                // With one channel the remainder is always 0, so nothing is flipped.
                const bool flip = i % static_cast<size_t>(channels) == 1;
                s[i] = high != flip ? int16_t{32767} : int16_t{-32768};
            }
            return s;
        }
    }
    // Reached only by a value outside the enumeration, since each case returns.
    return {};
}

// The signal a single-channel stream of a two-channel input carries.
std::vector<int16_t> mixdown(const std::vector<int16_t>& s) {
    std::vector<int16_t> m(s.size() / 2);
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<int16_t>((s[2 * i] + s[2 * i + 1]) / 2);
    return m;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrip, DecodesCleanlyAndMatchesInput) {
    const Case& c = GetParam();
    TempDir dir;
    const double seconds = 2.0;
    const auto input = make_signal(c.signal, c.in_channels, c.rate, seconds);
    write_raw(dir.file("in.raw"), input);
    std::vector<std::string> args = c.args;
    // The raw input has no header to give its rate, so -s must match the rate the signal was made
    // with. The two file names come last.
    args.insert(args.end(), {"-s", khz(c.rate), dir.file("in.raw"), dir.file("out.mp2")});
    const RunResult r = run(quavrel_bin(), args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Not scaled properly"), std::string::npos);

    const Decoded d = decode_mpg123(dir.file("out.mp2"));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.rate, c.rate);
    // Fatal on a mismatch, because the loop below picks samples out of d.pcm by this channel
    // count.
    ASSERT_EQ(d.channels, c.out_channels);
    // input.size() counts samples of all channels: two seconds of 44.1 kHz stereo hold 176400,
    // which is 88200 per channel.
    const size_t frames = stream_frames(input.size() / static_cast<size_t>(c.in_channels));
    // Each Layer II frame decodes to 1152 samples per channel, so the decoded length is a whole
    // number of frames and not the input's length.
    EXPECT_EQ(d.pcm.size(), frames * 1152 * static_cast<size_t>(c.out_channels));

    const MadCheck m = check_mad(dir.file("out.mp2"));
    EXPECT_EQ(m.errors, 0) << m.first_error;
    EXPECT_EQ(static_cast<size_t>(m.frames), frames);

    // Either way the reference ends up with out_channels interleaved channels, the same layout as
    // d.pcm.
    const auto reference = c.out_channels == c.in_channels ? input : mixdown(input);
    for (int ch = 0; ch < c.out_channels; ++ch) {
        const double snr = snr_db(reference, d.pcm, c.out_channels, ch);
        // Printed for passing cases too, so the margin above the floor can be read from the log.
        std::cout << "[ snr ] " << c.name << " ch" << ch << " " << snr << " dB\n";
        EXPECT_GE(snr, c.min_snr) << "channel " << ch;
    }
}

// The floors depend on the signal as much as on the bitrate: the noise rows ask for only 1.4 to
// 4.5 dB, while pure tones go up to 78. A floor therefore belongs to its whole row, and changing a
// row's signal, rate or options means measuring it again.
std::vector<Case> cases() {
    return {
        {"joint_192_44k", {"-f"}, 44100, 2, 2, Signal::Tones, 24.0},
        {"joint_192_44k_noise", {"-f"}, 44100, 2, 2, Signal::Noise, 2.5},
        {"joint_128_44k_music", {"-f", "-b", "128"}, 44100, 2, 2, Signal::Music, 19.0},
        {"stereo_256_48k", {"-f", "-m", "s", "-b", "256"}, 48000, 2, 2, Signal::Tones, 31.0},
        {"stereo_384_48k_noise", {"-f", "-m", "s", "-b", "384"}, 48000, 2, 2, Signal::Noise, 3.2},
        {"dual_192_32k", {"-f", "-m", "d"}, 32000, 2, 2, Signal::Tones, 36.0},
        {"stereo_64_44k", {"-f", "-m", "s", "-b", "64"}, 44100, 2, 2, Signal::Tones, 11.0},
        {"stereo_56_32k", {"-f", "-m", "s", "-b", "56"}, 32000, 2, 2, Signal::Tones, 19.0},
        {"mono_96_44k", {"-f", "-m", "m", "-b", "96"}, 44100, 1, 1, Signal::Tones, 24.0},
        {"mono_48_32k_noise", {"-f", "-m", "m", "-b", "48"}, 32000, 1, 1, Signal::Noise, 1.4},
        {"downmix_128_48k", {"-f", "-a", "-b", "128"}, 48000, 2, 1, Signal::Music, 23.0},
        {"crc_joint_192_44k", {"-f", "-e"}, 44100, 2, 2, Signal::Music, 22.0},
        {"crc_mono_64_48k", {"-f", "-e", "-m", "m", "-b", "64"}, 48000, 1, 1, Signal::Tones, 22.0},
        {"lsf_joint_96_22k", {"-f"}, 22050, 2, 2, Signal::Tones, 23.0},
        {"lsf_stereo_160_24k_crc", {"-f", "-m", "s", "-b", "160", "-e"}, 24000, 2, 2, Signal::Music, 24.0},
        {"lsf_mono_32_16k", {"-f", "-m", "m", "-b", "32"}, 16000, 1, 1, Signal::Tones, 23.0},
        {"lsf_mono_8_16k", {"-f", "-m", "m", "-b", "8"}, 16000, 1, 1, Signal::Tones, 8.5},
        {"nopad_128_44k", {"-f", "-r", "-b", "128"}, 44100, 2, 2, Signal::Music, 19.0},
        {"vbr_0_44k", {"-f", "-v", "0"}, 44100, 2, 2, Signal::Music, 22.0},
        {"vbr_10_joint_44k_crc", {"-f", "-v", "10", "-m", "j", "-e"}, 44100, 2, 2, Signal::Noise, 2.5},
        {"vbr_5_mono_48k", {"-f", "-v", "5", "-m", "m"}, 48000, 1, 1, Signal::Tones, 48.0},
        {"vbr_3_lsf_24k", {"-f", "-v", "3"}, 24000, 2, 2, Signal::Music, 19.0},
        {"fullscale_fast_384_stereo_crc", {"-f", "-m", "s", "-b", "384", "-e"}, 48000, 2, 2, Signal::FullScale, 19.0},
        // Psychoacoustic model 1 (the default), model 2 and quick mode.
        {"m1_fullscale_192_44k", {}, 44100, 2, 2, Signal::FullScale, 13.0},
        {"m2_fullscale_mono_192_32k", {"-p", "2", "-m", "m"}, 32000, 1, 1, Signal::FullScale, 25.0},
        {"m1_joint_192_44k", {}, 44100, 2, 2, Signal::Tones, 71.0},
        {"m1_joint_192_44k_noise", {}, 44100, 2, 2, Signal::Noise, 2.5},
        {"m1_joint_128_44k_music", {"-b", "128"}, 44100, 2, 2, Signal::Music, 20.0},
        {"m1_stereo_256_48k_crc", {"-m", "s", "-b", "256", "-e"}, 48000, 2, 2, Signal::Music, 24.0},
        {"m1_dual_128_32k", {"-m", "d", "-b", "128"}, 32000, 2, 2, Signal::Tones, 71.0},
        {"m1_mono_64_44k", {"-m", "m", "-b", "64"}, 44100, 1, 1, Signal::Music, 20.0},
        {"m1_lsf_joint_64_22k", {"-b", "64"}, 22050, 2, 2, Signal::Music, 13.0},
        {"m1_lsf_stereo_96_24k", {"-m", "s"}, 24000, 2, 2, Signal::Tones, 31.0},
        {"m1_lsf_mono_32_16k_noise", {"-m", "m", "-b", "32"}, 16000, 1, 1, Signal::Noise, 4.5},
        {"m1_vbr_5_44k", {"-v", "5"}, 44100, 2, 2, Signal::Music, 25.0},
        {"m1_quick_10_44k", {"-q", "10"}, 44100, 2, 2, Signal::Music, 23.0},
        {"m2_joint_192_44k", {"-p", "2"}, 44100, 2, 2, Signal::Tones, 70.0},
        {"m2_joint_192_44k_noise", {"-p", "2"}, 44100, 2, 2, Signal::Noise, 3.6},
        {"m2_stereo_128_48k_music", {"-p", "2", "-m", "s", "-b", "128"}, 48000, 2, 2, Signal::Music, 20.0},
        {"m2_dual_192_32k_crc", {"-p", "2", "-m", "d", "-e"}, 32000, 2, 2, Signal::Music, 25.0},
        {"m2_mono_96_48k", {"-p", "2", "-m", "m", "-b", "96"}, 48000, 1, 1, Signal::Tones, 78.0},
        {"m2_vbr_0_joint_44k", {"-p", "2", "-v", "0", "-m", "j"}, 44100, 2, 2, Signal::Music, 23.0},
        {"m2_quick_3_32k", {"-p", "2", "-q", "3", "-b", "96"}, 32000, 2, 2, Signal::Noise, 1.4},
    };
}

// The row's name becomes part of the test's name, so names must be unique and hold only letters,
// digits and underscores. ValuesIn copies the rows out of the temporary vector, and the name
// pointers stay valid because they point to string literals.
INSTANTIATE_TEST_SUITE_P(Modes, RoundTrip, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
