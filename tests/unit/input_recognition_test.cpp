// Recognition of WAV, AIFF, AIFF-C, headerless input and standard input.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "../fixtures/input/builders.h"
#include "support.h"

using namespace quavrel::app;
using quavrel::app::format;
using namespace input_fixtures;

namespace {

// Checks how an input is recognised and what is then read from it, by building small sound files
// in memory and opening them as files, named pipes or standard input. The helper open_and_read
// returns an Opened with the printed text, the stream header, the input's description and the
// samples, or the failure with its message and exit code. Many tests run a table of cases, where a
// null message or kind selects a different expected outcome, such as reading through libsndfile.
// Sample comparisons use input completed with zeros to whole frames: 1152 values for one channel,
// 2304 for two. Tests that replace standard input restore it before their first assertion.
class Recognition : public ::testing::Test {
protected:
    // Calls that keep the default name write to the same path, so a table of cases reuses one file
    // and an earlier case's input must not be needed again.
    std::string put(const std::string& bytes, const std::string& name = "in.bin") {
        const std::string path = dir_.file(name);
        qtest::write_file(path, bytes);
        return path;
    }
    // Zero channels leaves the count to what is recognised: a mono WAV then comes in frames of
    // 1152 values and headerless input in frames of 2304. Zero frames opens the input without
    // reading samples, for tests that look only at recognition.
    Opened open(const std::string& bytes, int channels = 0, int frames = 1000) {
        return open_and_read(put(bytes), channels, frames);
    }
    // gtest builds a new fixture for each test, so every test works in a directory of its own.
    qtest::TempDir dir_;
};

// The lines printed for the default Fmt, 44.1 kHz stereo. Tests compare them as a prefix, since
// the frame reader prints its own lines afterwards.
const std::string kWavStereo441 =
    "Parsing Wave File Header\n>>> 44.1 Hz sampling freq selected\n>>> Input Wave File is Stereo\n";

// Files the built-in reader refuses and libsndfile reads: no refusal, and
// libsndfile's description of what it found.
void expect_read_by_library(const Opened& o) {
    // The rate is fixed in the text searched for, so a file passed to this helper has to declare
    // 44100 Hz.
    EXPECT_FALSE(o.failed) << o.message;
    EXPECT_NE(o.out.find(" at 44100 Hz\n"), std::string::npos) << o.out;
}

}  // namespace

// --- WAV ----------------------------------------------------------------------------

TEST_F(Recognition, CanonicalWavAtEveryRateAndChannelCount) {
    // The three higher and three lower rates are announced with differently worded lines, matched
    // here letter for letter.
    struct Rate {
        uint32_t hz;
        const char* message;
    } rates[] = {
        {44100, ">>> 44.1 Hz sampling freq selected\n"},
        {48000, ">>> 48.0 Hz sampling freq selected\n"},
        {32000, ">>> 32.0 Hz sampling freq selected\n"},
        {22050, ">>> 22.05 kHz Sampling freq selected\n"},
        {24000, ">>> 24.0 kHz Sampling freq selected\n"},
        {16000, ">>> 16.0 kHz Sampling freq selected\n"},
    };
    for (const Rate& r : rates) {
        for (unsigned ch : {1u, 2u}) {
            SCOPED_TRACE(testing::Message() << r.hz << " Hz, " << ch << " channels");
            // 3000 samples per channel are two frames of 1152 and 696 more, so each case ends with
            // a short frame and prints the fill-out line expected below.
            const auto samples = ramp(3000 * ch, -1500);
            const Opened o = open(wav(samples, ch, r.hz));
            ASSERT_FALSE(o.failed) << o.message;
            EXPECT_EQ(o.out, std::string("Parsing Wave File Header\n") + r.message +
                                 (ch == 1 ? ">>> Input Wave File is Mono\n" : ">>> Input Wave File is Stereo\n") +
                                 "Insufficient PCM input for one frame - fillout with zeros\n"
                                 "Hit end of audio data\n");
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(o.header.rate, long(r.hz));
            EXPECT_EQ(o.header.mode, ch == 1 ? QUAVREL_MODE_MONO : QUAVREL_MODE_JOINT_STEREO);
            EXPECT_EQ(o.header.mode_extension, ch == 1 ? 0 : 2);
            // The total counts values over all channels, not sample frames: 6000 for the stereo
            // case.
            EXPECT_EQ(o.info.total, samples.size());
            EXPECT_EQ(o.info.file_channels, int(ch));
            EXPECT_FALSE(o.info.big_endian);
            EXPECT_EQ(o.values, padded(samples, FRAME_SAMPLES * ch));
        }
    }
}

// Whatever surrounds the samples, exactly the data chunk's values are read.
TEST_F(Recognition, NonCanonicalWavReadsExactlyTheDataChunk) {
    const auto samples = ramp(2 * 1500, 7);
    const std::string data = riff_chunk("data", le_samples(samples));
    Fmt f18, f40;
    // The format chunk is 16 bytes in its basic form. Size 18 adds an extension length, and size
    // 40 with tag 0xFFFE is the extensible form, whose real format code sits in the sub-format.
    f18.size = 18;
    f40.tag = 0xFFFE;
    f40.size = 40;
    const std::string list = riff_chunk("LIST", "INFOISFT\x05\0\0\0abcd\0", -1);  // odd size + pad
    const std::string fact = riff_chunk("fact", le32(1500));
    const std::string meta = riff_chunk("id3 ", std::string(33, 'x'));
    struct Case {
        const char* name;
        std::string chunks;
    } cases[] = {
        {"LIST before fmt", list + fmt_chunk(Fmt{}) + data},
        {"fact between fmt and data", fmt_chunk(Fmt{}) + fact + data},
        {"18-byte fmt", fmt_chunk(f18) + data},
        {"extensible PCM", fmt_chunk(f40) + fact + data},
        {"metadata after data", fmt_chunk(Fmt{}) + data + meta},
        {"odd chunk before data", fmt_chunk(Fmt{}) + riff_chunk("junk", "abc") + data + meta},
        {"data before fmt", data + fmt_chunk(Fmt{}) + meta},
    };
    // With the data chunk ahead of the format, the reader must first learn the format and then go
    // back to the samples. That works here because a file can seek; the same order through a pipe
    // is refused in the last test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Opened o = open(riff_wave(c.chunks));
        ASSERT_FALSE(o.failed) << o.message;
        EXPECT_EQ(o.out.substr(0, kWavStereo441.size()), kWavStereo441);
        EXPECT_EQ(o.values, padded(samples, 2304));
    }
}

// Streaming writers leave the data size 0 or all ones: read to the end.
TEST_F(Recognition, WavDataSizeUnknownReadsToTheEnd) {
    const auto samples = ramp(5000);
    for (uint32_t size : {0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        // The data header is put together by hand so that its size field can disagree with the
        // bytes that follow.
        const Opened o = open(riff_wave(fmt_chunk(Fmt{}) + "data" + le32(size) + le_samples(samples)));
        ASSERT_FALSE(o.failed) << o.message;
        // Neither 0 nor all ones is taken as a count, so the total stays unknown and the end of
        // the file ends the reading: 5000 values, completed to three frames of 2304.
        EXPECT_EQ(o.info.total, UNKNOWN_TOTAL);
        EXPECT_EQ(o.values, padded(samples, 2304));
    }
}

// 8-bit WAV is read through libsndfile: unsigned 8-bit values as 16-bit ones.
TEST_F(Recognition, EightBitWavIsReadAsSixteenBitValues) {
    for (unsigned ch : {1u, 2u}) {
        Fmt f;
        f.channels = ch;
        f.bits = 8;
        std::string data;
        for (int i = 0; i < 200; ++i) data += static_cast<char>(i);
        // A single frame is enough, since the 200 values fit in it for one channel and for two.
        const Opened o = open(riff_wave(fmt_chunk(f) + riff_chunk("data", data)), int(ch), 1);
        ASSERT_FALSE(o.failed) << o.message;
        EXPECT_NE(o.out.find(">>> WAV (Microsoft), Unsigned 8 bit PCM, "), std::string::npos) << o.out;
        ASSERT_EQ(o.values.size(), FRAME_SAMPLES * ch);
        // Unsigned 8-bit samples have their middle at 128. Byte 0 becomes -32768, byte 128 becomes
        // 0 and byte 199 becomes 71 * 256 = 18176.
        for (size_t i = 0; i < 200; ++i) EXPECT_EQ(o.values[i], int16_t((int(i) - 128) * 256)) << i;
        // The first value after the data comes from the zero completion of the frame.
        EXPECT_EQ(o.values[200], 0);
    }
}

TEST_F(Recognition, UnusableWavIsRejectedWithItsReason) {
    // 240 bytes divide evenly by the unusual block sizes set below, 40 blocks of 6 or 30 of 8, so
    // no case is refused over a partial block.
    const std::string data = riff_chunk("data", std::string(240, '\0'));
    // Starts from the default format and lets each case change only the fields it is about. The
    // parameter is auto because every lambda has its own type.
    auto with = [](auto edit) {
        Fmt f;
        edit(f);
        return fmt_chunk(f);
    };
    // In the foreign GUID case, 8 skips the chunk header and 26 reaches past the two-byte format
    // code at offset 24 of the chunk. The code itself is unchanged and only the rest of the GUID
    // differs. The case truncated in fmt keeps 30 bytes: 12 of RIFF opening, 8 of chunk header and
    // 10 of the 16 format bytes.
    struct Case {
        const char* name;
        std::string file;
        const char* message;  // %s: the file name; nullptr: read by libsndfile
    } cases[] = {
        {"20-bit", riff_wave(with([](Fmt& f) { f.bits = 20; f.block_align = 6; }) + data), nullptr},
        {"16-bit float", riff_wave(with([](Fmt& f) { f.tag = 3; f.bits = 16; }) + data),
         "Sound data is 16-bit floating point in \"%s\"; input must be 16-, 24- or 32-bit PCM or 32- or 64-bit "
         "floating point.\n"},
        {"24-bit with the alignment of 32", riff_wave(with([](Fmt& f) { f.bits = 24; f.block_align = 8; }) + data),
         nullptr},
        {"ADPCM", riff_wave(with([](Fmt& f) { f.tag = 2; f.bits = 4; f.size = 18; }) + data),
         "Sound data is not PCM (format code 0x0002) in \"%s\"; input must be PCM.\n"},
        {"extensible, foreign GUID",
         riff_wave(with([](Fmt& f) { f.tag = 0xFFFE; f.size = 40; }).replace(8 + 26, 2, "\x01\x02") + data),
         "Sound data is not PCM (format code 0xFFFE) in \"%s\"; input must be PCM.\n"},
        {"header only", riff_wave(""), "No format chunk in the Wave file \"%s\".\n"},
        {"six channels", riff_wave(with([](Fmt& f) { f.channels = 6; }) + data), nullptr},
        {"no data chunk", riff_wave(fmt_chunk(Fmt{})), "No sound data chunk in the Wave file \"%s\".\n"},
        {"no fmt chunk", riff_wave(data), "No format chunk in the Wave file \"%s\".\n"},
        {"short fmt", riff_wave(riff_chunk("fmt ", std::string(14, '\1')) + data),
         "Broken Wave header in \"%s\": the format chunk is shorter than 16 bytes.\n"},
        {"truncated in fmt", riff_wave(fmt_chunk(Fmt{})).substr(0, 30),
         "Broken Wave header in \"%s\": the file ends inside the format chunk.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = put(c.file);
        const Opened o = open_and_read(path, 0, 0);
        // The header line is printed before the format is judged, so it appears for refused files
        // as well.
        EXPECT_EQ(o.out.rfind("Parsing Wave File Header\n", 0), 0u);
        // A null message means the built-in reader's refusal is not final and libsndfile reads the
        // file.
        if (!c.message) {
            expect_read_by_library(o);
            continue;
        }
        ASSERT_TRUE(o.failed);
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_EQ(o.stream, Stream::Out);
        // The path goes through the same %s as in the program's message, so the whole text is
        // compared, file name included.
        EXPECT_EQ(o.message, format(c.message, path.c_str()));
    }
}

// 24- and 32-bit integers and 32- and 64-bit floats, in WAV (plain and
// extensible) and AIFF/AIFF-C, come as floats of nominal range -1..1.
TEST_F(Recognition, FinerFormatsAreReadAsFloats) {
    // 1 / 8388608 is the smallest step of a 24-bit sample and 8388607 / 8388608 its largest value.
    // All seven values are exact in a float, so the results can be compared for equality.
    const std::vector<double> values = {0.0, 0.5, -0.5, -1.0, 1.0 / 8388608.0, 8388607.0 / 8388608.0, 0.25};
    auto ints = [&](int bytes, bool big) {
        std::string b;
        for (double v : values) {
            // Full scale is 2^(8 * bytes - 1): 0.5 becomes 4194304 in three bytes.
            const int64_t n = std::llround(std::ldexp(v, 8 * bytes - 1));
            // The limit would bring a value of 1.0 down to the largest positive integer; the
            // values listed stay within it. The unsigned type keeps the two's complement bits for
            // the shifts below, so -1.0 in three little-endian bytes is 00 00 80.
            const uint64_t u = static_cast<uint64_t>(std::min<int64_t>(n, (int64_t{1} << (8 * bytes - 1)) - 1));
            // Big-endian output takes the top byte first, little-endian the bottom one.
            for (int k = 0; k < bytes; ++k) b += char((u >> (8 * (big ? bytes - 1 - k : k))) & 0xFF);
        }
        return b;
    };
    auto floats = [&](bool dbl, bool big) {
        std::string b;
        for (double v : values) {
            unsigned char raw[8];
            const size_t n = dbl ? 8 : 4;
            if (dbl) std::memcpy(raw, &v, 8);
            else {
                const float f = static_cast<float>(v);
                std::memcpy(raw, &f, 4);
            }
            // The value's bytes are copied from memory and reversed for big-endian files, which
            // relies on the test running on a little-endian machine.
            for (size_t k = 0; k < n; ++k) b += char(raw[big ? n - 1 - k : k]);
        }
        return b;
    };
    auto wav_of = [&](unsigned tag, unsigned bits, const std::string& samples, bool extensible = false) {
        Fmt f;
        f.channels = 1;
        f.bits = bits;
        // In the extensible form the sample type moves to the sub-format and the tag only says
        // that the form is extensible. Recognition has to look there to tell integers from floats.
        if (extensible) {
            f.sub_format = tag;
            f.tag = 0xFFFE;
            f.size = 40;
        } else {
            f.tag = tag;
        }
        return riff_wave(fmt_chunk(f) + riff_chunk("data", samples));
    };
    // COMM counts sample frames, which equals the number of values because these files have one
    // channel.
    const uint32_t n = uint32_t(values.size());
    struct Case {
        const char* name;
        std::string file;
        SampleFormat format;
    } cases[] = {
        {"WAV 24-bit", wav_of(1, 24, ints(3, false)), SampleFormat::S24},
        {"WAV 32-bit", wav_of(1, 32, ints(4, false)), SampleFormat::S32},
        {"WAV float", wav_of(3, 32, floats(false, false)), SampleFormat::F32},
        {"WAV double", wav_of(3, 64, floats(true, false)), SampleFormat::F64},
        {"extensible 24-bit", wav_of(1, 24, ints(3, false), true), SampleFormat::S24},
        {"extensible float", wav_of(3, 32, floats(false, false), true), SampleFormat::F32},
        {"AIFF 24-bit", form("AIFF", comm_chunk(1, n, 24, 44100) + ssnd_chunk(ints(3, true))), SampleFormat::S24},
        {"AIFF 32-bit", form("AIFF", comm_chunk(1, n, 32, 44100) + ssnd_chunk(ints(4, true))), SampleFormat::S32},
        {"AIFF-C fl32", form("AIFC", comm_chunk(1, n, 32, 44100, "fl32") + ssnd_chunk(floats(false, true))),
         SampleFormat::F32},
        {"AIFF-C fl64", form("AIFC", comm_chunk(1, n, 64, 44100, "fl64") + ssnd_chunk(floats(true, true))),
         SampleFormat::F64},
        {"AIFF-C 24-bit little-endian", form("AIFC", comm_chunk(1, n, 24, 44100, "sowt") + ssnd_chunk(ints(3, false))),
         SampleFormat::S24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Opened o = open(c.file);
        ASSERT_FALSE(o.failed) << o.message;
        EXPECT_EQ(o.info.format, c.format);
        EXPECT_EQ(o.info.total, values.size());
        // The seven values make one mono frame of 1152, delivered as floats; the list of 16-bit
        // values stays empty.
        ASSERT_EQ(o.floats.size(), 1152u);
        EXPECT_TRUE(o.values.empty());
        // Equality also checks the scaling: dividing by 8388607 instead of 8388608 would already
        // move 0.5.
        for (size_t i = 0; i < values.size(); ++i) {
            // Values of 24 bits are exact in every format; 32-bit integers round to a float.
            EXPECT_EQ(o.floats[i], static_cast<float>(values[i])) << i;
        }
        for (size_t i = values.size(); i < o.floats.size(); ++i) ASSERT_EQ(o.floats[i], 0.0f);
    }
}

// Files of other formats are refused by name instead of being encoded as
// noise; what merely resembles one stays headerless PCM.
TEST_F(Recognition, OtherFormatsAreRefusedByName) {
    const std::string noise(600, '\x11');
    // Two MPEG-1 Layer II frames of 417 bytes (128 kbps at 44.1 kHz, padding off).
    std::string frame = std::string("\xFF\xFD\x80\x00", 4) + std::string(413, '\x11');
    struct Case {
        const char* name;
        std::string bytes;
        const char* kind;  // nullptr: taken as headerless PCM; "": read by libsndfile
    } cases[] = {
        {"Ogg", "OggS" + noise, "an Ogg file"},
        {"FLAC", "fLaC" + noise, "a FLAC file"},
        {"ID3 tag", std::string("ID3\x04\x00\x00\x00\x00\x21\x76", 10) + noise, "with an ID3 tag"},
        {"MPEG frames", frame + frame, ""},
        {"RIFF of another type", "RIFF" + le32(100) + "AVI " + noise, "a RIFF file of type 'AVI '"},
        {"IFF of another type", "FORM" + be32(100) + "8SVX" + noise, "an IFF file of type '8SVX'"},
        {"MP4", std::string("\0\0\0\x20", 4) + "ftypM4A " + noise, "an MP4 file"},
        {"text", "title: a song\nartist: someone\n\xC3\xA9t\xC3\xA9\n", "text"},
        {"one MPEG header only", frame + noise, nullptr},
        {"samples of -1", std::string(600, '\xFF'), nullptr},
        {"short printable samples", "AAAA", nullptr},
        {"printable samples without a line", std::string(600, 'A'), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = put(c.bytes);
        const Opened o = open_and_read(path);
        // A single MPEG header followed by other bytes belongs to this group. The MPEG case above
        // it has a second header exactly 417 bytes later, where the first frame ends.
        if (!c.kind) {
            ASSERT_FALSE(o.failed) << o.message;
            EXPECT_EQ(o.out.rfind("No header found. Assuming Raw PCM sound file\n", 0), 0u);
            // The first value is rebuilt from the first two bytes to show that the probe consumed
            // nothing: FF FD gives 0xFDFF, or -513.
            EXPECT_EQ(o.values[0], int16_t(uint8_t(c.bytes[0]) | (uint8_t(c.bytes[1]) << 8)));  // from byte 0
            continue;
        }
        // An empty kind expects success with libsndfile, whose description must mention MPEG.
        if (!*c.kind) {
            EXPECT_FALSE(o.failed) << o.message;
            EXPECT_NE(o.out.find("MPEG"), std::string::npos) << o.out;
            continue;
        }
        ASSERT_TRUE(o.failed);
        EXPECT_EQ(o.exit_code, 1);
        // The message is checked in parts, because the text at its end comes from libsndfile and
        // may change with the library.
        EXPECT_EQ(o.message.rfind("Input \"" + path + "\" is ", 0), 0u) << o.message;
        EXPECT_NE(o.message.find(c.kind), std::string::npos) << o.message;
        // libsndfile's reason follows what was found.
        EXPECT_NE(o.message.find(" and could not be read as audio: "), std::string::npos) << o.message;
        // A refused input must not have delivered samples before the refusal.
        EXPECT_TRUE(o.values.empty());
    }
}

TEST_F(Recognition, AiffWithExtraChunks) {
    const auto samples = ramp(2 * 1200, -600);
    // COMM longer than 18 bytes, chunks of odd size (pad byte) on both sides, and
    // data after the sound chunk that must not be read.
    std::string comm = aiff_chunk("COMM", be16(2) + be32(1200) + be16(16) + ext80(44100) + "xyzw");
    // AIFF chunks start at even offsets, so the reader has to step over a pad byte after the
    // 3-byte NAME and the 5-byte ANNO. Missing either one would put it in the middle of the next
    // header.
    const std::string file = form("AIFF", aiff_chunk("NAME", "odd") + comm + aiff_chunk("ANNO", "abcde") +
                                              ssnd_chunk(be_samples(samples)) +
                                              aiff_chunk("APPL", std::string(64, '\x7F')));
    const Opened o = open(file);
    ASSERT_FALSE(o.failed) << o.message;
    EXPECT_EQ(o.out,
              ">>> Using Audio IFF sound file headers\nParsing AIFF audio file \n"
              ">>> 44100.000000 Hz sampling frequency selected\n"
              "Insufficient PCM input for one frame - fillout with zeros\nHit end of audio data\n");
    // 1200 sample frames of two channels are 2400 values. Reading stops there, before the 0x7F
    // bytes of the APPL chunk, and the second frame is completed with zeros.
    EXPECT_EQ(o.info.total, samples.size());
    EXPECT_TRUE(o.info.big_endian);
    EXPECT_EQ(o.header.mode, QUAVREL_MODE_JOINT_STEREO);
    EXPECT_EQ(o.values, padded(samples, 2304));
}

TEST_F(Recognition, AiffMonoAtLowRate) {
    const auto samples = ramp(1500, 100);
    // COMM holds the rate as an 80-bit float, which is why the line below prints it with six
    // decimals.
    const Opened o = open(form("AIFF", comm_chunk(1, 1500, 16, 22050) + ssnd_chunk(be_samples(samples))));
    ASSERT_FALSE(o.failed) << o.message;
    EXPECT_NE(o.out.find(">>> 22050.000000 Hz sampling frequency selected\n"), std::string::npos);
    EXPECT_EQ(o.header.rate, 22050);
    EXPECT_EQ(o.header.mode, QUAVREL_MODE_MONO);
    EXPECT_EQ(o.header.mode_extension, 0);
    // 1500 values fill one mono frame and 348 places of the next, so 2304 are expected.
    EXPECT_EQ(o.values, padded(samples, 1152));
}

TEST_F(Recognition, AiffcUncompressedBothByteOrders) {
    const auto samples = ramp(2 * 700, 30000);
    const Opened big = open(form("AIFC", comm_chunk(2, 700, 16, 48000, "NONE") + ssnd_chunk(be_samples(samples))));
    ASSERT_FALSE(big.failed) << big.message;
    EXPECT_TRUE(big.info.big_endian);
    EXPECT_EQ(big.values, padded(samples, 2304));
    // The type sowt marks little-endian samples. Only the samples change order; the chunk sizes
    // and COMM fields around them remain big-endian.
    const Opened little = open(form("AIFC", aiff_chunk("FVER", be32(0xA2805140)) +
                                                comm_chunk(2, 700, 16, 48000, "sowt") +
                                                ssnd_chunk(le_samples(samples))));
    ASSERT_FALSE(little.failed) << little.message;
    EXPECT_FALSE(little.info.big_endian);
    EXPECT_EQ(little.values, padded(samples, 2304));
    EXPECT_EQ(little.header.rate, 48000);
}

// A sound chunk shorter than COMM announces, and a file cut inside the
// samples, give the samples there are.
TEST_F(Recognition, ShortSoundDataGivesWhatIsThere) {
    const auto samples = ramp(300);
    const Opened shorter = open(form("AIFF", comm_chunk(1, 100000, 16, 44100) + ssnd_chunk(be_samples(samples)) +
                                                 aiff_chunk("APPL", std::string(100, '\x55'))));
    ASSERT_FALSE(shorter.failed) << shorter.message;
    // The smaller count wins: COMM announces 100000 and the sound chunk holds 300. Following COMM
    // would read the APPL bytes as sound.
    EXPECT_EQ(shorter.info.total, 300u);
    EXPECT_EQ(shorter.values, padded(samples, 1152));

    const std::string wav_full = wav(ramp(3000), 2, 44100);
    // 6000 bytes of samples less 1001 leave 4999, which is 2499 whole values and half of one. The
    // lone byte is dropped.
    const Opened wav_cut = open(wav_full.substr(0, wav_full.size() - 1001));
    ASSERT_FALSE(wav_cut.failed) << wav_cut.message;
    EXPECT_EQ(wav_cut.values, padded(ramp(2499), 2304));

    const std::string full = form("AIFF", comm_chunk(1, 3000, 16, 44100) + ssnd_chunk(be_samples(ramp(3000))));
    const std::string cut = full.substr(0, full.size() - 2 * 1000 - 1);  // 1999.5 values left
    const Opened truncated = open(cut);
    ASSERT_FALSE(truncated.failed) << truncated.message;
    // 3999 bytes of samples remain, so 1999 values are expected, completed to two mono frames.
    EXPECT_EQ(truncated.values, padded(ramp(1999), 1152));
}

TEST_F(Recognition, UnusableAiffIsRejectedWithItsReason) {
    // 400 bytes match the 100 stereo 16-bit sample frames in comm, so each case is wrong only in
    // the part it names.
    const std::string ssnd = ssnd_chunk(std::string(400, '\0'));
    const std::string comm = comm_chunk(2, 100, 16, 44100);
    // The truncated COMM case keeps 30 bytes: 12 of FORM opening, 8 of chunk header and 10 of the
    // 18 that COMM needs.
    struct Case {
        const char* name;
        std::string file;
        const char* message;
    } cases[] = {
        {"no SSND", form("AIFF", comm), "Sound data is not PCM in \"%s\".\n"},
        {"8-bit", form("AIFF", comm_chunk(2, 100, 8, 44100) + ssnd), nullptr},
        {"3 channels", form("AIFF", comm_chunk(3, 100, 16, 44100) + ssnd), nullptr},
        {"block size", form("AIFF", comm + ssnd_chunk(std::string(400, '\0'), 0, 4096)), nullptr},
        {"offset", form("AIFF", comm + ssnd_chunk(std::string(400, '\0'), 4, 0)), nullptr},
        {"negative chunk size", form("AIFF", comm + aiff_chunk("ANNO", "abcd", 0xFFFFFFF0) + ssnd),
         "Broken AIFF headers in \"%s\": a chunk has a negative size.\n"},
        {"SSND under 8 bytes", form("AIFF", comm + aiff_chunk("SSND", "abcd")), nullptr},
        {"truncated COMM", form("AIFF", comm).substr(0, 30),
         "Broken AIFF headers in \"%s\": the file ends inside the COMM chunk.\n"},
        {"AIFF-C ima4", form("AIFC", comm_chunk(2, 100, 16, 44100, "ima4") + ssnd), nullptr},
        {"AIFF-C fl32 of 16 bits", form("AIFC", comm_chunk(2, 100, 16, 44100, "fl32") + ssnd), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = put(c.file);
        const Opened o = open_and_read(path, 0, 0);
        EXPECT_EQ(o.out.rfind(">>> Using Audio IFF sound file headers\n", 0), 0u);
        if (!c.message) {
            expect_read_by_library(o);
            continue;
        }
        ASSERT_TRUE(o.failed);
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_EQ(o.stream, Stream::Out);
        EXPECT_EQ(o.message, format(c.message, path.c_str()));
        // A refused file prints this line alone. The parsing line that follows it for a good file
        // must not appear, so the headers are judged before it is printed.
        EXPECT_EQ(o.out, ">>> Using Audio IFF sound file headers\n");
    }
}

// A rate the stream lacks is the input's rate all the same (the encoder resamples it).
TEST_F(Recognition, AiffAtAnotherRateKeepsItsRate) {
    // Ten mono 16-bit sample frames take exactly the 20 bytes supplied, leaving the rate as the
    // only unusual thing about the file.
    const std::string path = put(form("AIFF", comm_chunk(1, 10, 16, 11025) + ssnd_chunk(std::string(20, '\0'))));
    const Opened o = open_and_read(path, 0, 0);
    ASSERT_FALSE(o.failed) << o.message;
    EXPECT_EQ(o.header.rate, 11025);
    EXPECT_EQ(o.header.mode, QUAVREL_MODE_MONO);
}

// No chunk layout makes the walk loop or run backwards.
TEST_F(Recognition, AiffWalkAlwaysEnds) {
    const std::string comm = comm_chunk(1, 10, 16, 44100);
    // Chunks of size 0 still have an 8-byte header, and stepping over it is what moves the walk
    // on. The last two files give a FORM size far beyond the end of the file, and one with the top
    // bit set, which is negative as a signed number.
    for (const std::string& file : {form("AIFF", comm + aiff_chunk("SSND", "", 0)),
                                    form("AIFF", comm + aiff_chunk("XXXX", "", 0) + aiff_chunk("YYYY", "", 0)),
                                    "FORM" + be32(0x7FFFFFFF) + "AIFF" + comm,
                                    "FORM" + be32(0x80000000) + "AIFF" + comm}) {
        const Opened o = open(file, 0, 0);
        // None of these files holds a sample, so each must end in a refusal and not in an empty
        // success.
        EXPECT_TRUE(o.failed);
        EXPECT_EQ(o.exit_code, 1);
    }
}

// --- headerless, standard input, pipes, errors ----------------------------------------

TEST_F(Recognition, HeaderlessFileIsReadFromItsFirstByte) {
    // The inputs are 10, 40, 200 and 6000 bytes long. The first is shorter than the 12-byte
    // opening of a RIFF or FORM file, so a probe that gets fewer bytes than it asked for must
    // still hand them on as audio.
    for (size_t n : {size_t(5), size_t(20), size_t(100), size_t(3000)}) {
        SCOPED_TRACE(n);
        const auto samples = ramp(n, 1000);
        const Opened o = open(le_samples(samples));
        ASSERT_FALSE(o.failed);
        EXPECT_EQ(o.out.rfind("No header found. Assuming Raw PCM sound file\n", 0), 0u);
        EXPECT_EQ(o.header.rate, 44100);
        EXPECT_EQ(o.header.mode, QUAVREL_MODE_JOINT_STEREO);
        // Zero says that the file itself gave no channel count; the header keeps its joint stereo
        // default.
        EXPECT_EQ(o.info.file_channels, 0);
        EXPECT_EQ(o.values, padded(samples, 2304));
    }
}

namespace {

// Feeds `bytes` through a pipe; returns the read end's descriptor.
int pipe_with(const std::string& bytes) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    // Everything is written before anyone reads, so the bytes have to fit in the pipe's buffer or
    // this call would block. The largest input here is about 6000 bytes.
    if (write(fds[1], bytes.data(), bytes.size()) != ssize_t(bytes.size())) return -1;
    ::close(fds[1]);
    // The write end is closed by now, so a reader meets the end of input after the last byte and
    // does not wait for more. The caller owns the returned descriptor and closes it.
    return fds[0];
}

}  // namespace

// A pipe given by name cannot seek: what the probe read is still audio.
TEST_F(Recognition, PipesLoseNoBytes) {
    const auto samples = ramp(2 * 1300, -77);
    // The short case is 6 bytes, less than any header, and the WAV case has an odd-sized chunk
    // before its format. Both make the reader use bytes it has already taken from the pipe.
    struct Case {
        const char* name;
        std::string bytes;
        const char* first_line;
        std::vector<int16_t> expected;
    } cases[] = {
        {"headerless", le_samples(samples), "No header found. Assuming Raw PCM sound file\n", samples},
        {"short headerless", le_samples(ramp(3)), "No header found. Assuming Raw PCM sound file\n", ramp(3)},
        {"WAV", riff_wave(riff_chunk("LIST", "abc") + fmt_chunk(Fmt{}) + riff_chunk("data", le_samples(samples))),
         "Parsing Wave File Header\n", samples},
        {"AIFF", form("AIFF", comm_chunk(2, 1300, 16, 44100) + ssnd_chunk(be_samples(samples))),
         ">>> Using Audio IFF sound file headers\n", samples},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = pipe_with(c.bytes);
        ASSERT_GE(fd, 0);
        // The name refers to a descriptor of this process, which therefore has to stay open until
        // the call returns.
        const Opened o = open_and_read("/dev/fd/" + std::to_string(fd));
        ::close(fd);
        ASSERT_FALSE(o.failed) << o.message;
        EXPECT_EQ(o.out.rfind(c.first_line, 0), 0u);
        EXPECT_EQ(o.values, padded(c.expected, 2304));
    }
}

// Standard input is recognised from the stream itself: a WAV or AIFF header
// is read as in a file, without seeking; anything else stays headerless.
TEST_F(Recognition, StandardInputIsRecognisedFromTheStream) {
    const auto samples = ramp(2 * 100);
    // 3000 values take two stereo frames, the second completed with zeros.
    const std::string raw = le_samples(ramp(3000, 0x0102));
    struct Case {
        const char* name;
        std::string bytes;
        const char* messages;
        long rate;
        int mode;
        std::vector<int16_t> values;
    } cases[] = {
        {"WAV", wav(samples, 1, 16000),
         "Reading from stdin\nParsing Wave File Header\n>>> 16.0 kHz Sampling freq selected\n", 16000, QUAVREL_MODE_MONO,
         padded(samples, 1152)},
        {"AIFF", form("AIFF", comm_chunk(2, 100, 16, 48000) + ssnd_chunk(be_samples(samples))),
         "Reading from stdin\n>>> Using Audio IFF sound file headers\n", 48000, QUAVREL_MODE_JOINT_STEREO,
         padded(samples, 2304)},
        {"headerless", raw, "Reading from stdin\nRemember to set samplerate with '-s'.\n", 44100,
         QUAVREL_MODE_JOINT_STEREO, padded(ramp(3000, 0x0102), 2304)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = pipe_with(c.bytes);
        ASSERT_GE(fd, 0);
        // Descriptor 0 is replaced for this one call and put back before the first assertion. A
        // failing ASSERT returns from the test at once and would otherwise leave the later tests
        // with the wrong standard input.
        const int saved = dup(0);
        dup2(fd, 0);
        ::close(fd);
        const Opened o = open_and_read("/dev/stdin");
        dup2(saved, 0);
        ::close(saved);
        ASSERT_FALSE(o.failed) << o.message;
        // Only the start is compared, because the fill-out and end-of-data lines of the frame
        // reader follow.
        EXPECT_EQ(o.out.rfind(c.messages, 0), 0u) << o.out;
        EXPECT_EQ(o.header.rate, c.rate);
        EXPECT_EQ(o.header.mode, c.mode);
        EXPECT_EQ(o.values, c.values);
    }
}

TEST_F(Recognition, MissingFileAndReadError) {
    // The directory is new and nothing is written under this name, so the open itself has to fail.
    const std::string missing = dir_.file("nothing.wav");
    const Opened o = open_and_read(missing);
    ASSERT_TRUE(o.failed);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.stream, Stream::Out);
    EXPECT_EQ(o.message, "Could not find \"" + missing + "\".\n");

    // A directory opens but cannot be read.
    const Opened d = open_and_read(dir_.path());
    ASSERT_TRUE(d.failed);
    EXPECT_EQ(d.exit_code, 1);
    EXPECT_EQ(d.message, "Could not read from \"" + dir_.path() + "\": Is a directory.\n");
}

// Damaged headers of every kind end with a clear error (exit 1) or with no
// more samples than the file holds; none makes recognition loop or crash.
TEST_F(Recognition, DamagedHeadersEndCleanly) {
    const auto samples = ramp(2 * 600);
    Fmt ext;
    ext.tag = 0xFFFE;
    ext.size = 40;
    // One seed for each path through recognition: plain WAV, extensible WAV after an odd chunk,
    // big-endian AIFF and little-endian AIFF-C. With iter % 4 each gets 300 of the 1200 rounds.
    const std::string seeds[] = {
        wav(samples, 2, 44100),
        riff_wave(riff_chunk("LIST", "abcde") + fmt_chunk(ext) + riff_chunk("data", le_samples(samples))),
        form("AIFF", aiff_chunk("NAME", "odd") + comm_chunk(2, 600, 16, 48000) + ssnd_chunk(be_samples(samples))),
        form("AIFC", comm_chunk(2, 600, 16, 32000, "sowt") + ssnd_chunk(le_samples(samples))),
    };
    // A fixed seed repeats the same damage in every run, so the iteration number in the trace is
    // enough to reproduce a failure.
    std::mt19937 rng(12345);
    for (int iter = 0; iter < 1200; ++iter) {
        std::string file = seeds[iter % 4];
        const int edits = 1 + int(rng() % 4);
        // The first 72 bytes cover the RIFF or FORM opening and the first chunk headers. The seeds
        // carry 2400 bytes of samples each, so the index stays inside the string.
        for (int e = 0; e < edits; ++e) file[rng() % 72] = char(rng());
        // About one file in four is also cut, to any length from 0 to one byte less than before.
        if (rng() % 4 == 0) file.resize(rng() % file.size());
        SCOPED_TRACE(iter);
        const Opened o = open(file);
        // Both outcomes are accepted. A refusal must use exit code 1, and a success must satisfy
        // the checks below.
        if (o.failed) {
            ASSERT_EQ(o.exit_code, 1) << o.message;
            continue;
        }
        ASSERT_FALSE(o.counts.empty());
        // A frame count of 0 is how the reader reports the end, so it has to come last.
        ASSERT_EQ(o.counts.back(), 0u);
        // A file gives at most one 16-bit value for every two bytes, plus the zeros that complete
        // a last frame, fewer than 2304. A larger result would mean that a damaged size was
        // believed.
        ASSERT_LE(o.values.size(), file.size() / 2 + 2304);
    }
}

// Damage after everything needed, and a FORM size a little short, still give the samples.
TEST_F(Recognition, AiffDamageAfterTheSoundDataIsTolerated) {
    const auto samples = ramp(2 * 100, 5);
    const std::string comm = comm_chunk(2, 100, 16, 44100);
    const std::string ssnd = ssnd_chunk(be_samples(samples));
    std::string short_form = form("AIFF", comm + ssnd);
    // Bytes 4 to 7 of the file hold the FORM size, normally the length less the 8 bytes of type
    // and size. Here it is 6 smaller still, so the form seems to end inside the samples.
    short_form.replace(4, 4, be32(uint32_t(short_form.size() - 8 - 6)));
    // The same negative ANNO size is refused when it stands before the sound chunk, in
    // UnusableAiffIsRejectedWithItsReason. Here COMM and SSND are already known when the walk
    // meets it.
    for (const std::string& file : {form("AIFF", comm + ssnd + aiff_chunk("ANNO", "abcd", 0xFFFFFFF0)),
                                    form("AIFF", comm + ssnd + aiff_chunk("SSND", "ab")), short_form}) {
        const Opened o = open(file);
        ASSERT_FALSE(o.failed) << o.message;
        EXPECT_EQ(o.values, padded(samples, 2304));
    }
}

TEST_F(Recognition, WavBlockAlignmentDecidesTooAndNegativeAiffRateIsNamed) {
    Fmt eight;  // 16 bits declared, one byte per sample frame and channel
    eight.channels = 1;
    eight.block_align = 1;
    // The built-in reader refuses these; libsndfile reads them its own way
    // or the built-in reason stands.
    Opened o = open(riff_wave(fmt_chunk(eight) + riff_chunk("data", std::string(200, '\0'))), 0, 0);
    // Whether libsndfile accepts such a file is up to the library, so either result passes as long
    // as a refusal carries the built-in reason.
    if (o.failed)
        EXPECT_EQ(o.message, "Input File must be 16 Bit! Please Re-sample");
    else
        expect_read_by_library(o);

    Fmt odd;  // 16 bits declared, three bytes per sample and channel
    // 6 bytes for two channels make 3 per sample, which contradicts the 16 bits declared.
    odd.block_align = 6;
    const std::string path = put(riff_wave(fmt_chunk(odd) + riff_chunk("data", std::string(600, '\0'))));
    o = open_and_read(path, 0, 0);
    if (o.failed)
        EXPECT_EQ(o.message, "Sound data has an inconsistent block alignment (6 bytes) in \"" + path + "\".\n");
    else
        expect_read_by_library(o);

    std::string comm = comm_chunk(1, 10, 16, 44100);
    // The first 8 skips the chunk header, the second the channel count, frame count and sample
    // size (2 + 4 + 2 bytes). That is the first byte of the 80-bit rate, whose top bit is the
    // sign, so 44100 becomes -44100.
    comm[8 + 8] = static_cast<char>(comm[8 + 8] | 0x80);  // the rate's sign bit
    o = open(form("AIFF", comm + ssnd_chunk(std::string(20, '\0'))), 0, 0);
    ASSERT_TRUE(o.failed);
    // Only the beginning is compared, which is enough to show that the rate is reported with its
    // sign.
    EXPECT_EQ(o.message.rfind("Sampling rate -44100 Hz in \"", 0), 0u) << o.message;
}

TEST_F(Recognition, PipedWavWithTheFormatAfterTheDataIsRefusedClearly) {
    // The samples arrive before anything says how to read them, and a pipe offers no way back to
    // them once the format is known.
    const int fd = pipe_with(riff_wave(riff_chunk("data", std::string(400, '\0')) + fmt_chunk(Fmt{})));
    ASSERT_GE(fd, 0);
    const std::string name = "/dev/fd/" + std::to_string(fd);
    const Opened o = open_and_read(name, 0, 0);
    ::close(fd);
    // The refusal names this cause, so the user can tell it from a file with no format chunk,
    // which gets another message.
    ASSERT_TRUE(o.failed);
    EXPECT_EQ(o.message, "Broken Wave header in \"" + name +
                             "\": the format chunk follows the sound data in an input that cannot seek.\n");
}
