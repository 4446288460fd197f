// Structure of the streams the program writes: frame lengths, padding,
// header fields, the end of the file, and the run's console report.
#include <gtest/gtest.h>

#include <cmath>

#include "support.h"

using namespace qtest;

namespace {

Encoded encode(const std::vector<int16_t>& pcm, const std::vector<std::string>& args) {
    const TempDir dir;
    return encode_raw(quavrel_bin(), pcm, args, dir);
}

size_t frames_bytes(const Encoded& e) {
    size_t n = 0;
    for (const auto& f : e.frames) n += f.length;
    return n;
}

TEST(Stream, PaddingPatternAt44kHz192kbps) {
    const auto pcm = tones({{{1000, 0.3}}}, 2, 44100, 1152.0 * 60 / 44100);
    const Encoded e = encode(pcm, {"-f"});
    ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
    // Sixty frames of input, and one more for the samples its delay leaves over.
    ASSERT_EQ(e.frames.size(), 61u);
    for (size_t i = 0; i < e.frames.size(); ++i) {
        const size_t n = i + 1;
        const bool short_frame = n == 1 || n == 17 || n == 33 || n == 50;
        EXPECT_EQ(e.frames[i].length, short_frame ? 626u : 627u) << "frame " << n;
        EXPECT_EQ(e.frames[i].padding_bit, short_frame ? 0 : 1) << "frame " << n;
    }
    // Every frame is whole bytes and the file ends with the last frame.
    ASSERT_EQ(e.bytes.size(), frames_bytes(e));
    EXPECT_EQ(e.run.err.find("Sent "), std::string::npos);
    EXPECT_NE(e.run.err.find("[  60]\r"), std::string::npos);
    EXPECT_EQ(e.run.err.find("[   9]"), std::string::npos);
}

TEST(Stream, FixedLengthWithoutPaddingAndHeaderFlags) {
    const auto pcm = tones({{{1000, 0.3}}}, 2, 44100, 1.0);
    struct C {
        std::vector<std::string> args;
        size_t length;
        int protection_bit, copyright, original, emphasis;
    } cases[] = {
        {{"-f", "-r", "-b", "128"}, 417, 1, 0, 0, 0},
        {{"-f", "-s", "48", "-e", "-c", "-o", "-d", "5"}, 576, 0, 1, 1, 1},
        {{"-f", "-s", "32", "-b", "64", "-d", "c"}, 288, 1, 0, 0, 3},
        {{"-f", "-s", "24", "-b", "64"}, 384, 1, 0, 0, 0},
    };
    for (const C& c : cases) {
        const Encoded e = encode(pcm, c.args);
        ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
        ASSERT_FALSE(e.frames.empty());
        for (const auto& f : e.frames) {
            EXPECT_EQ(f.length, c.length);
            EXPECT_EQ(f.padding_bit, 0);
            EXPECT_EQ(f.protection_bit, c.protection_bit);
            EXPECT_EQ(f.copyright, c.copyright);
            EXPECT_EQ(f.original, c.original);
            EXPECT_EQ(f.emphasis, c.emphasis);
            EXPECT_EQ(f.layer, 2);  // binary 10: Layer II
        }
        EXPECT_EQ(e.bytes.size(), frames_bytes(e));
    }
}

TEST(Stream, JointStereoFramesChooseTheirBound) {
    // With the fixed masking table, full stereo fits at 128 kbps, needs a
    // bound at 112 kbps and does not fit even the narrowest bound at 64 kbps.
    const auto loud = noise(2, 44100, 1.0, 0.5);
    const Encoded mid = encode(loud, {"-f", "-b", "112"});
    ASSERT_EQ(mid.run.exit_code, 0);
    for (const auto& f : mid.frames) {
        EXPECT_EQ(f.mode, 1);
        EXPECT_GE(f.mode_extension, 1);
    }
    const Encoded low = encode(loud, {"-f", "-b", "64"});
    for (const auto& f : low.frames) {
        EXPECT_EQ(f.mode, 1);
        EXPECT_EQ(f.mode_extension, 0);
    }
    const Encoded quiet = encode(loud, {"-f", "-b", "128"});
    ASSERT_EQ(quiet.run.exit_code, 0);
    for (const auto& f : quiet.frames) {
        EXPECT_EQ(f.mode, 0);
        EXPECT_EQ(f.mode_extension, 0);
    }
}

TEST(Stream, VbrFramesCarryTheirOwnBitrate) {
    const auto loud = noise(2, 44100, 1.0, 0.5);
    // With the fixed masking table a level of 0 dB fits in 192 kbps, 30 dB in none.
    for (const auto& [level, index] : {std::pair{"0", 10}, std::pair{"30", 14}}) {
        const Encoded e = encode(loud, {"-f", "-v", level});
        ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
        EXPECT_NE(e.run.out.find(std::string("VBR ") + level + "\n"), std::string::npos);
        ASSERT_FALSE(e.frames.empty());
        for (const auto& f : e.frames) {
            EXPECT_EQ(f.bitrate_index, index);
            EXPECT_EQ(f.padding_bit, 0);
            EXPECT_EQ(f.mode, 0);
        }
        EXPECT_EQ(e.bytes.size(), frames_bytes(e));
    }
    // A single-channel MPEG-1 stream may not exceed 192 kbps.
    const Encoded mono = encode(loud, {"-f", "-v", "30", "-a"});
    ASSERT_EQ(mono.run.exit_code, 0) << mono.run.err;
    for (const auto& f : mono.frames) EXPECT_EQ(f.bitrate_index, 10);
}

TEST(Stream, VbrFollowsTheSignalWithAModel) {
    // Silence needs the lowest bitrate, loud noise more.
    std::vector<int16_t> pcm(44100 * 2, 0);
    const auto loud = noise(2, 44100, 1.0, 0.5);
    pcm.insert(pcm.end(), loud.begin(), loud.end());
    const Encoded e = encode(pcm, {"-v", "0"});
    ASSERT_EQ(e.run.exit_code, 0) << e.run.err;
    ASSERT_GT(e.frames.size(), 70u);
    EXPECT_EQ(e.frames[5].bitrate_index, 10);
    int highest = 0;
    for (size_t i = 45; i < e.frames.size() - 1; ++i) highest = std::max(highest, e.frames[i].bitrate_index);
    EXPECT_GT(highest, 10);
    EXPECT_EQ(e.bytes.size(), frames_bytes(e));
}

TEST(Stream, QuickModeRunsTheModelEveryNthFrame) {
    const auto nine = music(2, 44100, 1152.0 * 9 / 44100);
    // Frames 1 to 9 of -q 10 use the fixed table, as fast mode does (the
    // tenth, which the delay adds, runs the model).
    const Encoded quick = encode(nine, {"-q", "10"});
    const Encoded fast = encode(nine, {"-f"});
    ASSERT_EQ(quick.frames.size(), 10u);
    ASSERT_EQ(fast.frames.size(), 10u);
    EXPECT_EQ(quick.bytes.substr(0, quick.frames[9].offset), fast.bytes.substr(0, fast.frames[9].offset));
    EXPECT_NE(quick.bytes, fast.bytes);
    // -q 1 runs the model on every frame; a negative count is refused.
    const auto pcm = music(2, 44100, 1.0);
    EXPECT_EQ(encode(pcm, {"-q", "1"}).bytes, encode(pcm, {}).bytes);
    const Encoded negative = encode(pcm, {"-q", "-2"});
    EXPECT_EQ(negative.run.exit_code, 1);
    EXPECT_NE(negative.run.err.find(": -q interval must be 0 or more, not -2\n"), std::string::npos)
        << negative.run.err;
    EXPECT_NE(encode(pcm, {"-q", "2"}).bytes, encode(pcm, {}).bytes);
}

// Streams joined byte for byte, as playout systems chain segments, decode as
// one stream: nothing but frames lies between them.
TEST(Stream, JoinedFilesStayInSync) {
    const Encoded a = encode(tones({{{440, 0.3}}}, 2, 44100, 1.0), {"-f", "-e"});
    const Encoded b = encode(tones({{{660, 0.3}}}, 2, 44100, 0.5), {"-f", "-e"});
    ASSERT_EQ(a.run.exit_code, 0);
    ASSERT_EQ(b.run.exit_code, 0);
    TempDir dir;
    write_file(dir.file("joined.mp2"), a.bytes + b.bytes);
    EXPECT_EQ(walk_frames(a.bytes + b.bytes).size(), a.frames.size() + b.frames.size());
    const MadCheck mad = check_mad(dir.file("joined.mp2"));
    EXPECT_EQ(mad.errors, 0) << mad.first_error;
    EXPECT_EQ(mad.frames, int(a.frames.size() + b.frames.size()));
}

TEST(Stream, ShortInputs) {
    // No samples: a refused run.
    const Encoded empty = encode({}, {"-f"});
    EXPECT_EQ(empty.run.exit_code, 1) << empty.run.err;
    EXPECT_EQ(empty.bytes, "");
    EXPECT_NE(empty.run.out.find("Hit end of audio data\n"), std::string::npos);
    EXPECT_NE(empty.run.err.find(": nothing to encode;"), std::string::npos) << empty.run.err;
    EXPECT_EQ(empty.run.out.find("\nDone\n"), std::string::npos);

    // A partial frame is completed with zeros and encoded as a whole frame.
    const Encoded partial = encode(std::vector<int16_t>(2 * 1152 + 100, 1000), {"-f", "-s", "48"});
    ASSERT_EQ(partial.run.exit_code, 0);
    EXPECT_EQ(partial.frames.size(), 2u);
    EXPECT_NE(partial.run.out.find("Insufficient PCM input for one frame - fillout with zeros\n"),
              std::string::npos);
}

// RMS of one channel of interleaved samples over [from, to).
double rms(const std::vector<int16_t>& v, int channels, size_t from, size_t to) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = from; i < to && i * static_cast<size_t>(channels) < v.size(); ++i, ++n) {
        const double x = v[i * static_cast<size_t>(channels)];
        sum += x * x;
    }
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

// The filterbank delays the signal by 481 samples: a burst in the last
// samples of the input decodes past the input's end, and must still be in
// the stream whatever room the last frame has left.
TEST(Stream, TheLastSamplesReachTheStream) {
    const size_t burst = 100;
    for (const size_t room : {0u, 1u, 480u, 481u, 1151u}) {
        for (const bool cbr : {false, true}) {
            const size_t length = 40 * 1152 - room;
            std::vector<int16_t> pcm(2 * length, 0);
            const auto loud = noise(2, 44100, static_cast<double>(burst) / 44100 + 0.001, 0.5, 3);
            for (size_t i = 0; i < 2 * burst; ++i) pcm[2 * (length - burst) + i] = loud[i];
            const double in_rms = rms(pcm, 2, length - burst, length);
            TempDir dir;
            const Encoded e = encode_raw(cbr ? quavrel_cbr_bin() : quavrel_bin(), pcm, {"-f", "-b", "256"}, dir);
            const std::string what = "room " + std::to_string(room) + (cbr ? " cbr" : "");
            ASSERT_EQ(e.run.exit_code, 0) << what << e.run.err;
            ASSERT_EQ(e.frames.size(), stream_frames(length)) << what;
            EXPECT_NE(e.run.out.find("in " + std::to_string(e.frames.size()) + " frames; " +
                                     std::to_string(e.bytes.size()) + " bytes written\n"),
                      std::string::npos)
                << what << e.run.out;

            const Decoded d = decode_mpg123(dir.file("out.mp2"));
            ASSERT_TRUE(d.ok) << what << d.error;
            const MadCheck m = check_mad(dir.file("out.mp2"));
            EXPECT_EQ(m.errors, 0) << what << m.first_error;
            ASSERT_EQ(m.channels, 2) << what;
            for (const auto* decoded : {&d.pcm, &m.pcm}) {
                const char* decoder = decoded == &d.pcm ? " libmpg123" : " libmad";
                ASSERT_EQ(decoded->size(), 2 * 1152 * e.frames.size()) << what << decoder;
                // The burst where it decodes, and silence before it.
                const double out_rms = rms(*decoded, 2, length - burst + 481, length + 481);
                EXPECT_GT(out_rms, 0.5 * in_rms) << what << decoder;
                EXPECT_LT(rms(*decoded, 2, 0, length - burst), 0.01 * in_rms) << what << decoder;
            }
        }
    }
}

TEST(Stream, StatisticsOfALongRun) {
    const auto pcm = tones({{{440, 0.2}}}, 2, 44100, 20.0);
    const Encoded e = encode(pcm, {"-f"});
    ASSERT_EQ(e.run.exit_code, 0);
    EXPECT_NE(e.run.out.find("b/smp = 4.35; bitrate = 19"), std::string::npos) << e.run.out;
    const auto pos = e.run.out.find("bitrate = ");
    const double kbps = std::stod(e.run.out.substr(pos + 10));
    EXPECT_NEAR(kbps, 192.0, 0.01);
    // 20 s in 767 frames (765 whole ones, the rest completed with zeros and
    // one more for the delay), every frame and byte written counted.
    ASSERT_EQ(e.frames.size(), 767u);
    EXPECT_NE(e.run.out.find("Encoded 0:00:20.000 of audio in 767 frames; " + std::to_string(e.bytes.size()) +
                             " bytes written\n"),
              std::string::npos)
        << e.run.out;
}

}  // namespace
