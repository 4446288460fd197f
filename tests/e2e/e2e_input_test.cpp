// Input files through the real program: the same samples give the same
// stream whatever container they come in, and the bitrate follows the
// file's MPEG version.
#include <gtest/gtest.h>

#include <cstring>

#include "support.h"

using namespace qtest;

namespace {

// Builds input files in memory, runs the encoder on them and compares the streams it writes byte
// for byte. chunk() frames one RIFF chunk, with a pad byte after an odd body that the size field
// leaves out; decorated_wav() and fine_wav() assemble whole WAV files from such chunks. encode()
// takes those bytes through a temporary directory and the real program, and returns the stream.
// The tests then vary the container, sample format, bitrate or channel options while holding the
// samples fixed.
std::string chunk(const std::string& id, const std::string& body) {
    std::string c = id;
    put_le32(c, static_cast<uint32_t>(body.size()));
    c += body;
    if (body.size() % 2) c.push_back('\0');
    return c;
}

// A WAV file as editors write it: LIST before the data, a longer fmt chunk,
// metadata after the data.
std::string decorated_wav(const std::vector<int16_t>& samples, int channels, long rate) {
    // Bytes 20 to 35 are the body of the fmt chunk only while wav_bytes() puts that chunk straight
    // after the 12-byte RIFF header and its own 8-byte chunk header. The two zero bytes need an
    // explicit length, since a plain literal would end at the first one.
    const std::string canonical = wav_bytes(samples, channels, rate);
    std::string fmt = canonical.substr(20, 16) + std::string("\0\0", 2);  // cbSize 0
    std::string body = "WAVE" + chunk("LIST", "INFOISFT\x05\0\0\0test") + chunk("fmt ", fmt) +
                       chunk("fact", std::string(4, '\x01')) + chunk("data", le16(samples)) +
                       chunk("id3 ", "ID3\x03 trailing metadata!");
    std::string s = "RIFF";
    // The RIFF size counts "WAVE" and every chunk with its padding, but not the 8 bytes of "RIFF"
    // and the size itself.
    put_le32(s, static_cast<uint32_t>(body.size()));
    return s + body;
}

// The same samples as a WAV of a finer format: 24- or 32-bit integers, or
// 32- or 64-bit floats (format code 1 or 3).
std::string fine_wav(const std::vector<int16_t>& samples, int channels, long rate, int tag, int bits) {
    const int bytes = bits / 8;
    std::string fmt;
    auto put16 = [&](unsigned v) { fmt += char(v & 0xFF); fmt += char((v >> 8) & 0xFF); };
    put16(static_cast<unsigned>(tag));
    put16(static_cast<unsigned>(channels));
    put_le32(fmt, static_cast<uint32_t>(rate));
    put_le32(fmt, static_cast<uint32_t>(rate * channels * bytes));
    put16(static_cast<unsigned>(channels * bytes));
    put16(static_cast<unsigned>(bits));
    std::string data;
    for (int16_t v : samples) {
        // The sample is laid down in host byte order, so this matches the file format on a
        // little-endian host only.
        unsigned char b[8] = {};
        if (tag == 3 && bits == 32) {
            // Dividing by a power of two loses nothing: 16384 becomes exactly 0.5, and any 16-bit
            // value fits a float's significand.
            const float f = v / 32768.0f;
            std::memcpy(b, &f, 4);
        } else if (tag == 3) {
            const double d = v / 32768.0;
            std::memcpy(b, &d, 8);
        } else {
            // Scaling puts the 16 bits at the top of the wider integer: 1 becomes 256 at 24 bits
            // and 65536 at 32. Even -32768 * 65536 still fits in int32_t.
            const uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(v) * (1 << (bits - 16)));
            std::memcpy(b, &u, 4);
        }
        // At 24 bits this keeps the three low-order bytes of the four, so 1 is stored as 00 01 00.
        data.append(reinterpret_cast<const char*>(b), static_cast<size_t>(bytes));
    }
    std::string s = "RIFF";
    const std::string body = "WAVE" + chunk("fmt ", fmt) + chunk("data", data);
    put_le32(s, static_cast<uint32_t>(body.size()));
    return s + body;
}

// The output is named after the input plus ".mp2", and a repeated name overwrites both files. A
// failed run is recorded without stopping the caller, because an ASSERT cannot be used in a
// function that returns a value.
std::string encode(const TempDir& dir, const std::string& name, const std::string& bytes,
                   std::vector<std::string> args, RunResult* result = nullptr) {
    write_file(dir.file(name), bytes);
    args.insert(args.end(), {dir.file(name), dir.file(name + ".mp2")});
    const RunResult r = run(quavrel_bin(), args);
    if (result) *result = r;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return read_file(dir.file(name + ".mp2"));
}

TEST(InputFiles, SameSamplesSameStreamInEveryContainer) {
    TempDir dir;
    for (const auto& [channels, rate] : {std::pair{2, 44100L}, std::pair{1, 22050L}}) {
        const auto pcm = music(channels, rate, 1.0);
        RunResult r;
        const std::string wav = encode(dir, "plain.wav", wav_bytes(pcm, channels, rate), {}, &r);
        EXPECT_TRUE(contains(r.out, "Parsing Wave File Header\n"));
        const std::string decorated = encode(dir, "decorated.wav", decorated_wav(pcm, channels, rate), {});
        const std::string raw =
            encode(dir, "plain.raw", le16(pcm), {"-s", khz(rate), "-m", channels == 1 ? "m" : "j"}, &r);
        EXPECT_TRUE(contains(r.out, "No header found. Assuming Raw PCM sound file\n"));
        // Guards the comparisons below, which would also hold if all the streams were empty.
        ASSERT_GT(wav.size(), 1000u);
        EXPECT_EQ(decorated, wav);
        EXPECT_EQ(raw, wav);
        // Finer formats holding the same values give the same stream.
        for (const auto& [tag, bits] : {std::pair{1, 24}, std::pair{1, 32}, std::pair{3, 32}, std::pair{3, 64}})
            EXPECT_EQ(encode(dir, "fine.wav", fine_wav(pcm, channels, rate, tag, bits), {}), wav)
                << "format " << tag << ", " << bits << " bits";
    }
}

TEST(InputFiles, BitrateFollowsTheFilesVersion) {
    TempDir dir;
    const auto pcm16 = tones({{{500, 0.3}}}, 2, 16000, 0.5);
    RunResult r;
    encode(dir, "a.wav", wav_bytes(pcm16, 2, 16000), {"-f", "-b", "64"}, &r);
    EXPECT_TRUE(contains(r.out, "64 kbps MPEG-2 LSF ")) << r.out;
    encode(dir, "b.wav", wav_bytes(pcm16, 2, 16000), {"-f"}, &r);
    EXPECT_TRUE(contains(r.out, "96 kbps MPEG-2 LSF ")) << r.out;

    write_file(dir.file("c.wav"), wav_bytes(pcm16, 2, 16000));
    // Called directly because encode() expects exit status 0.
    r = run(quavrel_bin(), {"-f", "-b", "320", dir.file("c.wav"), dir.file("c.mp2")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "BitrateIndex: 320 is not a legal bitrate\n"
                                "Legal bitrates at 16 kHz: 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, "
                                "160 kbps\n"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "usage: \n"));
}

TEST(InputFiles, StereoFileAsSingleChannelStreamIsMixedDown) {
    TempDir dir;
    const auto pcm = tones({{{440, 0.3}}, {{440, 0.3}}}, 2, 48000, 1.0);
    const std::string mono = encode(dir, "s.wav", wav_bytes(pcm, 2, 48000), {"-f", "-m", "m", "-b", "96"});
    const std::string downmix = encode(dir, "t.wav", wav_bytes(pcm, 2, 48000), {"-f", "-a", "-b", "96"});
    EXPECT_EQ(mono, downmix);
    // This is the file the first encode() call left behind.
    const Decoded d = decode_mpg123(dir.file("s.wav.mp2"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.channels, 1);
    EXPECT_EQ(d.pcm.size(), stream_frames(48000) * 1152u);  // one second at full speed, not two
}

}  // namespace
