// The scale-factor check of DAB streams and the library's DAB mode: the
// rule on frames of a broadcast, the settings DAB refuses, and the frame
// held back for the next one's check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "coding/scale_factor_check.h"
#include "quavrel/quavrel.h"
#include "support.h"

using namespace quavrel;

namespace {

// Two consecutive frames of a DAB broadcast (48 kHz, 80 kbps, one channel,
// 4 check bytes): bytes 234..237 of the first hold the check of the second's
// scale factors, groups 3, 2, 1, 0.
const char* const kOnAir[2] = {
    "fffc54cc117163344333211249000000009aaea8e8834c30e3113d03904935925964d442e6df5abb35319aec917a566f35ce2ad9bf"
    "75c8759672c07c96258c68ec8080ecaae4feab93cb7414cb456e374f0c5b680c5cd19d95cdb41dd249172486bab4b3e43a8aac69b0"
    "e82e6d2aa2921b18aca8ee9824b79a8673dc509ab13d1e2e7312544b99e4bba4996df229a8a2b0e235b972b1eb2a1e18527864e2db"
    "8a43945ad5b6efbe0aa4af652300938234861e35866ba6a59352d957ccc96eb7222e5b103193bb41d45e9ab4085a2c5b2db70654da"
    "46ac4a25e66650dd585c88976259c1c7513e203a676e004d6dd31000",
    "fffc54cc8a2e6334423313124a00000000aaeaaba8744c38d4113d049051751458f6152e9aaa65ce469516d44e8e93b5c6590d9182"
    "88a813117f66a451b6198b11ab8da0690a66895dc6432378521caed6b50ad5ce70632e1ca9f1256e2ad8a16566ba8163282a4ab1ab"
    "611b31c0891c6b64f87df964084a278056e7252895cc56736f5a4366f3b0cb21598b86b8cccd788d1d352a4e9e9c1eb14632d91514"
    "b8313df77515d066ba42aba34333a64c3471b71daa7d19a33a4a2952de0154ea8d2e987ab60e941a380a718cdf2f55a06cb31a1ad7"
    "49b216900bb62191399dd451c8d8a3490242eb6e694b004f6ee61000"};

std::vector<uint8_t> hex(const char* s) {
    std::vector<uint8_t> v;
    // Testing s[i] before s[i + 1] keeps the loop from reading past the terminator, and a single
    // digit left at the end is dropped. "fffc" gives the two bytes 0xFF and 0xFC.
    for (size_t i = 0; s[i] && s[i + 1]; i += 2) v.push_back(static_cast<uint8_t>(std::stoi(std::string(s + i, 2), nullptr, 16)));
    return v;
}

// Allocation field widths of the 48 kHz table of 27 subbands.
const int kNbal27[32] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2};

}  // namespace

// The second check splits 0xAE, binary 10101110, into 101, 011 and 10, highest bits first. This
// pins down that the value's bits enter from the top and that the state carries over between calls
// of any width.
TEST(ScfCrc, StandardCheckValueOfTheGenerator) {
    // CRC-8 of x^8 + x^4 + x^3 + x^2 + 1 from 0, unreflected: "123456789" gives 0x37.
    uint8_t crc = 0;
    for (const char c : std::string("123456789")) crc = scf_crc_update(crc, static_cast<unsigned char>(c), 8);
    EXPECT_EQ(crc, 0x37);
    // Three bits at a time as the scale factors feed it, the same as whole bytes.
    EXPECT_EQ(scf_crc_update(scf_crc_update(scf_crc_update(0, 0x5, 3), 0x3, 3), 0x2, 2),
              scf_crc_update(0, 0xAE, 8));
}

TEST(ScfCrc, TheBroadcastsFramesCarryTheNextFramesCheck) {
    const auto first = hex(kOnAir[0]);
    const auto second = hex(kOnAir[1]);
    // 80 kbps over the 24 ms of 1152 samples at 48 kHz is 240 bytes. The fixed offsets below
    // depend on this size.
    ASSERT_EQ(first.size(), 240u);
    ASSERT_EQ(second.size(), 240u);
    uint8_t crc[SCF_CRC_MAX_BYTES];
    ASSERT_TRUE(scf_crc_of_frame(second.data(), second.size(), kNbal27, 27, 1, 27, 4, crc));
    // The groups are stored backwards: group 0 is at byte 237, group 3 at 234. Bytes 238 and 239,
    // the last two of the frame, come after the check.
    for (int g = 0; g < 4; ++g) EXPECT_EQ(crc[g], first[237 - g]) << "group " << g;
    // Two bytes cover the first two groups only, with the same values.
    uint8_t two[SCF_CRC_MAX_BYTES];
    ASSERT_TRUE(scf_crc_of_frame(second.data(), second.size(), kNbal27, 27, 1, 27, 2, two));
    EXPECT_EQ(two[0], crc[0]);
    EXPECT_EQ(two[1], crc[1]);
    // The array above is not initialised, so this zero has to be written by the function for a
    // group that is not covered.
    EXPECT_EQ(two[2], 0);
    // A frame cut inside its scale factors is reported.
    EXPECT_FALSE(scf_crc_of_frame(second.data(), 12, kNbal27, 27, 1, 27, 4, crc));
}

TEST(ScfCrc, LengthByRateBitrateAndChannels) {
    // With mpeg1 set, the length turns on the bitrate per channel: 96 kbps in stereo is 48 each
    // and takes 2 bytes, 112 is 56 each and takes 4. Without it the length is 4 even at 8 kbps.
    const struct {
        int mpeg1, kbps, channels, bytes;
    } cases[] = {{1, 48, 1, 2}, {1, 56, 1, 4}, {1, 96, 2, 2}, {1, 112, 2, 4}, {1, 32, 2, 2},
                 {1, 384, 2, 4}, {0, 8, 1, 4},  {0, 160, 2, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(scf_crc_bytes(c.mpeg1, c.kbps, c.channels), c.bytes) << c.mpeg1 << " " << c.kbps << " " << c.channels;
}

namespace {

// The common starting point of the DAB tests; what is not set here keeps the value from
// quavrel_settings_init, which has to run first.
quavrel_settings dab_settings(int rate, int mode, int kbps) {
    quavrel_settings s;
    quavrel_settings_init(&s);
    s.sample_rate = rate;
    s.mode = mode;
    // Follows the mode, so callers do not have to keep the two in agreement.
    s.input_channels = mode == QUAVREL_MODE_MONO ? 1 : 2;
    s.bitrate = kbps;
    s.dab = 1;
    return s;
}

}  // namespace

TEST(DabMode, SettingsDabRefuses) {
    struct Case {
        const char* what;
        // Lambdas that capture nothing convert to this plain function pointer, so a change can
        // depend only on the settings it is given.
        void (*change)(quavrel_settings&);
        int code;
    };
    const Case cases[] = {
        {"44.1 kHz", [](quavrel_settings& s) { s.sample_rate = 44100; }, QUAVREL_ERROR_SAMPLE_RATE},
        {"32 kHz", [](quavrel_settings& s) { s.sample_rate = 32000; }, QUAVREL_ERROR_SAMPLE_RATE},
        {"emphasis", [](quavrel_settings& s) { s.emphasis = QUAVREL_EMPHASIS_50_15; }, QUAVREL_ERROR_EMPHASIS},
        {"vbr", [](quavrel_settings& s) { s.vbr = 1; }, QUAVREL_ERROR_SETTING},
        {"ancillary", [](quavrel_settings& s) { s.ancillary_bytes = 4; }, QUAVREL_ERROR_SETTING},
        {"pad 7", [](quavrel_settings& s) { s.dab_pad_bytes = 7; }, QUAVREL_ERROR_SETTING},
        {"pad 197", [](quavrel_settings& s) { s.dab_pad_bytes = 197; }, QUAVREL_ERROR_SETTING},
        {"dab 2", [](quavrel_settings& s) { s.dab = 2; }, QUAVREL_ERROR_SETTING},
        {"pad without dab", [](quavrel_settings& s) { s.dab = 0; s.dab_pad_bytes = 8; }, QUAVREL_ERROR_SETTING},
        {"mono 224", [](quavrel_settings& s) { s.mode = QUAVREL_MODE_MONO; s.bitrate = 224; }, QUAVREL_ERROR_MONO_BITRATE},
        {"24 kHz 192", [](quavrel_settings& s) { s.sample_rate = 24000; s.bitrate = 192; }, QUAVREL_ERROR_BITRATE},
    };
    for (const Case& c : cases) {
        // Fresh settings for each case, so that a refusal comes from that row's change and not
        // from an earlier one.
        quavrel_settings s = dab_settings(48000, QUAVREL_MODE_JOINT_STEREO, 128);
        c.change(s);
        EXPECT_EQ(quavrel_settings_check(&s), c.code) << c.what;
        qtest::CapturedMessages m;
        s.message = &qtest::CapturedMessages::receive;
        s.message_data = &m;
        int error = 0;
        // The check and the creation must refuse with the same code. Creation also reports a text,
        // which is why the message receiver is set only after the plain check.
        EXPECT_EQ(quavrel_encoder_create(&s, &error), nullptr) << c.what;
        EXPECT_EQ(error, c.code) << c.what;
        // The two bitrate refusals are worded about the bitrate; the others must mention DAB, so
        // the user can tell which mode brought the limit.
        EXPECT_NE(m.errors.find(c.code == QUAVREL_ERROR_MONO_BITRATE || c.code == QUAVREL_ERROR_BITRATE ? "bitrate"
                                                                                                         : "DAB"),
                  std::string::npos)
            << c.what << ": " << m.errors;
    }
    // A PAD the shortest frame has no room for: 8 kbps at 24 kHz is 48 bytes.
    quavrel_settings s = dab_settings(24000, QUAVREL_MODE_MONO, 8);
    // 196 is within the accepted range, as the loop below shows with frames of 1152 bytes. Here it
    // is refused because the bytes do not fit in the frame.
    s.dab_pad_bytes = 196;
    int error = 0;
    EXPECT_EQ(quavrel_encoder_create(&s, &error), nullptr);
    EXPECT_EQ(error, QUAVREL_ERROR_SETTING);
    // The limits themselves are taken.
    for (const int pad : {0, 2, 6, 8, 196}) {
        quavrel_settings ok = dab_settings(48000, QUAVREL_MODE_STEREO, 384);
        ok.dab_pad_bytes = pad;
        EXPECT_EQ(quavrel_settings_check(&ok), QUAVREL_OK) << pad;
    }
}

namespace {

// Records each request for PAD bytes and answers with a pattern that can be found again in the
// stream. The callback is static and gets the log back through its first argument, the pointer
// given as ancillary_data.
struct PadLog {
    std::vector<size_t> sizes;
    std::vector<uint64_t> numbers;
    static void fill(void* self, const quavrel_frame_info* frame, uint8_t* bytes, size_t size) {
        auto* log = static_cast<PadLog*>(self);
        log->sizes.push_back(size);
        log->numbers.push_back(frame->number);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0xA0 + i);
        // Overwrites the end of the ramp, so size must be at least 2. For 8 bytes the result is A0
        // to A5, then F1 F2.
        bytes[size - 2] = 0xF1;  // F-PAD
        bytes[size - 1] = 0xF2;
    }
};

}  // namespace

TEST(DabMode, EachFrameWaitsForTheNextAndTheTailIsInPlace) {
    quavrel_settings s = dab_settings(48000, QUAVREL_MODE_MONO, 64);
    s.padding = 1;            // overridden: no padding in DAB
    s.error_protection = 0;   // overridden: always the CRC word
    s.dab_pad_bytes = 8;
    PadLog log;
    s.ancillary = PadLog::fill;
    s.ancillary_data = &log;
    int error = 0;
    quavrel_encoder* e = quavrel_encoder_create(&s, &error);
    ASSERT_NE(e, nullptr) << error;
    const auto pcm = qtest::music(1, 48000, 0.2, 3);
    // One channel, so the number of samples is also the number of sample frames that the encoder
    // calls expect.
    const size_t frames = pcm.size();
    std::vector<uint8_t> out(quavrel_encoder_max_bytes(e, frames));
    // Two frames complete; the second waits for a third.
    const int64_t n = quavrel_encode_s16(e, pcm.data(), 2 * 1152, out.data(), out.size());
    ASSERT_GT(n, 0);
    size_t count = 0;
    quavrel_encoder_frames(e, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(n, 192);  // 64 kbps at 48 kHz, never padded
    // A flush cannot release the held frame: its tail needs the check of the next frame's scale
    // factors, and that frame does not exist yet.
    EXPECT_EQ(quavrel_encoder_flush(e, out.data() + n, out.size() - static_cast<size_t>(n)), 0);
    std::vector<uint8_t> stream(out.begin(), out.begin() + n);
    std::vector<uint8_t> rest(quavrel_encoder_max_bytes(e, frames - 2 * 1152));
    int64_t m = quavrel_encode_s16(e, pcm.data() + 2 * 1152, frames - 2 * 1152, rest.data(), rest.size());
    ASSERT_GE(m, 0);
    stream.insert(stream.end(), rest.begin(), rest.begin() + m);
    // No more samples go in, but room is still needed, because finishing has to deliver the frame
    // held back and whatever input remains.
    rest.assign(quavrel_encoder_max_bytes(e, 0), 0);
    m = quavrel_encoder_finish(e, rest.data(), rest.size());
    ASSERT_GT(m, 0);
    stream.insert(stream.end(), rest.begin(), rest.begin() + m);
    quavrel_timing t;
    // The frame count has to be fetched while the encoder still exists; the checks below use it
    // after the encoder is gone.
    quavrel_encoder_timing(e, &t);
    quavrel_encoder_destroy(e);

    ASSERT_EQ(stream.size(), t.frames * 192);
    // One PAD request for each frame, in order and numbered from 1, even though the frames
    // themselves come out one later.
    ASSERT_EQ(log.sizes.size(), t.frames);
    for (size_t i = 0; i < log.sizes.size(); ++i) {
        EXPECT_EQ(log.sizes[i], 8u);
        EXPECT_EQ(log.numbers[i], i + 1);
    }
    int nbal[32] = {};
    for (int sb = 0; sb < 27; ++sb) nbal[sb] = kNbal27[sb];
    for (size_t f = 0; f < t.frames; ++f) {
        const uint8_t* frame = stream.data() + 192 * f;
        EXPECT_EQ(frame[1], 0xFC);       // MPEG-1 Layer II, protected
        EXPECT_EQ(frame[2] & 0x02, 0);   // no padding
        EXPECT_EQ(frame[2] & 0x01, 0);   // private bit
        EXPECT_EQ(frame[3] & 0x03, 0);   // no emphasis
        // X-PAD (6 bytes) | ScF-CRC (4) | F-PAD (2)
        for (int i = 0; i < 6; ++i) EXPECT_EQ(frame[192 - 12 + i], 0xA0 + i);
        EXPECT_EQ(frame[190], 0xF1);
        EXPECT_EQ(frame[191], 0xF2);
        // Stays zero for the last frame, which has no successor; its four check bytes are
        // therefore expected to be 0.
        uint8_t next[SCF_CRC_MAX_BYTES] = {};
        // Also keeps the read of the following 192 bytes inside the stream.
        if (f + 1 < t.frames) {
            ASSERT_TRUE(scf_crc_of_frame(frame + 192, 192, nbal, 27, 1, 27, 4, next));
        }
        for (int g = 0; g < 4; ++g) EXPECT_EQ(frame[189 - g], next[g]) << "frame " << f << " group " << g;
    }
}

namespace {

// A whole DAB stream through the buffer interface, with a flush after every
// `flush_every` calls of 1000 sample frames.
std::vector<uint8_t> dab_stream(int threads, int flush_every, const std::vector<int16_t>& pcm) {
    quavrel_settings s = dab_settings(24000, QUAVREL_MODE_JOINT_STEREO, 96);
    s.improved = 1;
    s.threads = threads;
    s.dab_pad_bytes = 6;
    int error = 0;
    quavrel_encoder* e = quavrel_encoder_create(&s, &error);
    EXPECT_NE(e, nullptr) << error;
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // vector, so the null case leaves by hand after the EXPECT.
    if (!e) return {};
    std::vector<uint8_t> stream, out;
    const size_t frames = pcm.size() / 2;
    for (size_t at = 0, calls = 0; at < frames; at += 1000, ++calls) {
        const size_t n = std::min<size_t>(1000, frames - at);
        out.assign(quavrel_encoder_max_bytes(e, n), 0);
        // The samples are interleaved in pairs, hence the factor 2 on the offset, while n counts
        // sample frames. Chunks of 1000 never line up with the 1152 of a coded frame, so frames
        // straddle the calls.
        const int64_t r = quavrel_encode_s16(e, pcm.data() + 2 * at, n, out.data(), out.size());
        EXPECT_GE(r, 0);
        // A negative result is an error code; the clamp to 0 keeps it from forming an iterator
        // before the start of the buffer.
        stream.insert(stream.end(), out.begin(), out.begin() + std::max<int64_t>(r, 0));
        // Zero means no flushes, and testing it first avoids a division by zero. Call 0 counts as
        // a multiple: with 3, flushes follow calls 0, 3, 6, the first of them before one whole
        // frame of input has arrived.
        if (flush_every && calls % flush_every == 0) {
            out.assign(quavrel_encoder_max_bytes(e, 0), 0);
            const int64_t f = quavrel_encoder_flush(e, out.data(), out.size());
            EXPECT_GE(f, 0);
            stream.insert(stream.end(), out.begin(), out.begin() + std::max<int64_t>(f, 0));
        }
    }
    out.assign(quavrel_encoder_max_bytes(e, 0), 0);
    const int64_t r = quavrel_encoder_finish(e, out.data(), out.size());
    EXPECT_GT(r, 0);
    stream.insert(stream.end(), out.begin(), out.begin() + std::max<int64_t>(r, 0));
    quavrel_encoder_destroy(e);
    return stream;
}

}  // namespace

TEST(DabMode, ThreadsAndFlushesGiveTheSameBytes) {
    const auto pcm = qtest::music(2, 24000, 3.0, 8);
    // The reference: one thread and no flush. The other runs must match it byte for byte, so
    // neither the thread count nor a flush between calls may alter the coding or the order of the
    // frames.
    const auto one = dab_stream(1, 0, pcm);
    // Two empty streams would compare equal, so this stops the test when the reference itself
    // failed.
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(one.size() % 576, 0u);  // 96 kbps at 24 kHz: 576 bytes a frame
    EXPECT_TRUE(one == dab_stream(4, 0, pcm));
    EXPECT_TRUE(one == dab_stream(4, 3, pcm));
    EXPECT_TRUE(one == dab_stream(1, 1, pcm));
}
