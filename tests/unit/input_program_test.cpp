// The audio input seen through the program: standard input, a rate of the
// low-sampling-frequency set, and a two-channel file coded as one channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

const std::string kTables = "MPEGTABLES=" QUAVREL_TABLES;

struct Case {
    const char* name;
    int file_channels;     // 0: headerless, fed through standard input
    long rate;
    std::vector<std::string> options;
    int stream_channels;
    const char* message;  // a recognition line the run prints
};

}  // namespace

TEST(InputThroughProgram, FramesRateAndChannels) {
    const Case cases[] = {
        {"standard input", 0, 48000, {"-f", "-s", "48"}, 2, "Reading from stdin\n"},
        {"24 kHz mono WAV", 1, 24000, {"-f"}, 1, ">>> 24.0 kHz Sampling freq selected\n"},
        {"stereo WAV as mono", 2, 44100, {"-f", "-m", "m"}, 1, ">>> Input Wave File is Stereo\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qtest::TempDir dir;
        const int ch = c.file_channels ? c.file_channels : 2;
        const size_t frames_per_channel = 1152 * 5 + 300;
        const auto samples = qtest::tones({{{440, 0.3}}, {{660, 0.3}}}, ch, c.rate,
                                          double(frames_per_channel) / double(c.rate));
        ASSERT_EQ(samples.size(), frames_per_channel * ch);
        const std::string in = dir.file(c.file_channels ? "in.wav" : "in.pcm");
        const std::string out = dir.file("out.mp2");
        std::vector<std::string> args = c.options;
        if (c.file_channels) {
            qtest::write_wav(in, samples, ch, c.rate);
            args.push_back(in);
        } else {
            qtest::write_raw(in, samples);
            args.push_back("/dev/stdin");
        }
        args.push_back(out);
        const qtest::RunResult r = qtest::run(qtest::quavrel_bin(), args, c.file_channels ? "" : in, kTables);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        const qtest::Decoded d = qtest::decode_mpg123(out);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.rate, c.rate);
        EXPECT_EQ(d.channels, c.stream_channels);
        EXPECT_EQ(d.frames, 6);  // five whole frames and one completed with zeros
    }
}
