// The frame reader: frame counts, zero completion, end of input, downmix.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <unistd.h>
#include <vector>

#include "../fixtures/input/builders.h"
#include "support.h"

using namespace quavrel::app;
using namespace input_fixtures;

namespace {

class Reader : public ::testing::Test {
protected:
    Opened open(const std::string& bytes, int channels = 0) {
        const std::string path = dir_.file("in.pcm");
        qtest::write_file(path, bytes);
        return open_and_read(path, channels);
    }
    qtest::TempDir dir_;
};

const std::string kRaw = "No header found. Assuming Raw PCM sound file\n";
const std::string kEnd = "Hit end of audio data\n";
const std::string kShort = "Insufficient PCM input for one frame - fillout with zeros\n";

}  // namespace

TEST_F(Reader, WholeFramesThenEnd) {
    const auto samples = ramp(3 * 2304);
    const Opened o = open(le_samples(samples));
    EXPECT_EQ(o.counts, (std::vector<unsigned>{2304, 2304, 2304, 0}));
    EXPECT_EQ(o.out, kRaw + kEnd);
    EXPECT_EQ(o.values, samples);
}

TEST_F(Reader, ShortLastFrameIsCompletedWithZeros) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<int16_t> values;
    } cases[] = {
        {"k frames + 100 values", le_samples(ramp(2 * 2304 + 100)), ramp(2 * 2304 + 100)},
        {"odd trailing byte", le_samples(ramp(2 * 2304 + 7)) + "\x55", ramp(2 * 2304 + 7)},  // ends after a left value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Opened o = open(c.bytes);
        EXPECT_EQ(o.counts, (std::vector<unsigned>{2304, 2304, 2304, 0}));
        EXPECT_EQ(o.out, kRaw + kShort + kEnd);
        EXPECT_EQ(o.values, padded(c.values, 2304));
    }
}

// 16-bit little-endian files are read several frames at a time: frames,
// short last frames and announced totals fall anywhere in such a read.
TEST_F(Reader, LongerInputsAcrossReadsOfSeveralFrames) {
    struct Case {
        const char* name;
        int channels;
        size_t values;      // in the file's sound data
        bool wav_trailer;   // a WAV file with a chunk after its sound data
    } cases[] = {
        {"eight frames", 2, 8 * 2304, false},
        {"seventeen frames less three values", 2, 17 * 2304 - 3, false},
        {"one channel, nine frames and a value", 1, 9 * 1152 + 1, false},
        {"WAV, nine and a half frames, then another chunk", 2, 9 * 2304 + 1152, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto samples = ramp(c.values, -3000);
        const std::string path = dir_.file("long.pcm");
        qtest::write_file(path, c.wav_trailer ? riff_wave(fmt_chunk(Fmt{}) + riff_chunk("data", le_samples(samples)) +
                                                          riff_chunk("LIST", std::string(40000, '\x7f')))
                                              : le_samples(samples));
        const Opened o = open_and_read(path, c.channels);
        const size_t frame = c.channels == 2 ? 2304 : 1152;
        std::vector<unsigned> counts((c.values + frame - 1) / frame, unsigned(frame));
        counts.push_back(0);
        EXPECT_EQ(o.counts, counts);
        EXPECT_EQ(o.values, padded(samples, frame));
        EXPECT_EQ(o.out.find(kShort) != std::string::npos, c.values % frame != 0) << o.out;
    }
}

TEST_F(Reader, EmptyInputAndLoneOddByte) {
    for (const std::string& bytes : {std::string(), std::string("\x01")}) {
        const Opened o = open(bytes);
        EXPECT_EQ(o.counts, (std::vector<unsigned>{0}));
        EXPECT_EQ(o.out, kRaw + kEnd);
    }
}

TEST_F(Reader, OneChannelFramesAre1152Values) {
    const auto samples = ramp(1152 * 2 + 1);
    const Opened o = open(le_samples(samples), 1);
    EXPECT_EQ(o.counts, (std::vector<unsigned>{1152, 1152, 1152, 0}));
    EXPECT_EQ(o.values, padded(samples, 1152));
}

// The announced total ends the reading even where the file goes on.
TEST_F(Reader, AiffTotalSmallerThanAFrame) {
    const auto samples = ramp(500, -250);
    const Opened o =
        open(form("AIFF", comm_chunk(1, 100, 16, 44100) + ssnd_chunk(be_samples(samples))));
    EXPECT_EQ(o.info.total, 100u);
    EXPECT_EQ(o.counts, (std::vector<unsigned>{1152, 0}));
    EXPECT_EQ(o.values, padded(std::vector<int16_t>(samples.begin(), samples.begin() + 100), 1152));
}

// An input of unknown length is counted in 64 bits: it is read to its end,
// however long, and the count of what was read stays exact.
// One frame object read from one input after another says each time what it
// holds: 16-bit values read in blocks after 24-bit ones are not taken as wide.
TEST_F(Reader, AFrameSaysWhatItHoldsWhateverItHeldBefore) {
    const std::string wide = dir_.file("wide.pcm"), plain = dir_.file("plain.pcm");
    qtest::write_file(wide, std::string(3 * 2304, '\x01'));
    qtest::write_file(plain, le_samples(ramp(2304)));
    Capture cap;
    StreamHeader header = default_header();
    RawFormat raw;
    raw.given = true;
    raw.format = SampleFormat::S24;
    PcmFrame frame;
    ASSERT_EQ(AudioInput(wide, header, cap.console(), raw).read_frame(frame, 2), 2304u);
    EXPECT_TRUE(frame.is_s32);
    AudioInput in(plain, header, cap.console());
    ASSERT_EQ(in.read_frame(frame, 2), 2304u);
    EXPECT_FALSE(frame.is_s32);
    EXPECT_FALSE(frame.is_float);
    EXPECT_EQ(std::vector<int16_t>(frame.s16, frame.s16 + 2304), ramp(2304));
}

TEST(ReaderCounts, UnknownLengthIsCountedIn64Bits) {
    static_assert(std::is_same_v<decltype(InputInfo{}.total), uint64_t>);
    EXPECT_EQ(InputInfo{}.total, UNKNOWN_TOTAL);
    EXPECT_EQ(UNKNOWN_TOTAL, std::numeric_limits<uint64_t>::max());
    // 2^32 + 2^20 values in whole frames would take well over 13 hours of
    // audio to reach the old limit; what the reader reports back is 64-bit too.
    static_assert(std::is_same_v<decltype(std::declval<AudioInput>().values_read()), uint64_t>);
}

// The same past the old 32-bit limit for real: 2^32 + 2^20 values read from
// /dev/zero as whole frames. Reads 8.6 GB (about ten seconds), so it runs
// only on request:
//   input_reader_test --gtest_also_run_disabled_tests --gtest_filter='*FourGiga*'
TEST_F(Reader, DISABLED_UnknownLengthGoesPastFourGigaValues) {
    Capture cap;
    StreamHeader header = default_header();
    AudioInput in("/dev/zero", header, cap.console());
    static PcmFrame frame;
    const uint64_t target = (uint64_t{1} << 32) + (uint64_t{1} << 20);
    uint64_t values = 0;
    while (values < target) {
        const unsigned n = in.read_frame(frame, 2);
        ASSERT_EQ(n, 2304u) << "after " << values << " values";
        values += n;
    }
    EXPECT_EQ(in.values_read(), values);
    EXPECT_EQ(cap.out(), kRaw);
}

TEST_F(Reader, ReadErrorIsFatal) {
    // Standard input is not probed, so the error shows in the frame reader.
    const int dirfd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirfd, 0);
    const int saved = dup(0);
    dup2(dirfd, 0);
    ::close(dirfd);
    const Opened o = open_and_read("/dev/stdin");
    dup2(saved, 0);
    ::close(saved);
    ASSERT_TRUE(o.failed);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.stream, Stream::Out);
    EXPECT_EQ(o.message, "Could not read from \"/dev/stdin\": Is a directory.\n");
}
