// The public interface: how the input is split and given does not change a
// byte, settings are checked with their own codes, failures are sticky, and
// encoders are independent of each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quavrel/quavrel.h"
#include "quavrel/quavrel.hpp"
#include "support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Starts from the library's defaults, which also fill in the record's size, so a case names only
// what it changes. `adjust` is a plain function pointer: lambdas passed here cannot capture.
quavrel_settings settings(void (*adjust)(quavrel_settings&) = nullptr) {
    quavrel_settings s;
    quavrel_settings_init(&s);
    if (adjust) adjust(s);
    return s;
}

// Encodes `pcm` (interleaved) in calls of the given sizes in sample frames,
// cycling through them, then finishes.
template <class T>
Bytes encode(const quavrel_settings& s, const std::vector<T>& pcm, const std::vector<size_t>& splits) {
    // Sizes each buffer with quavrel_encoder_max_bytes, so running out of room would itself be a
    // failure. The checks are EXPECT and not ASSERT because ASSERT cannot be used in a function
    // that returns a value. If the encoder is refused the result is empty, and two empty results
    // compare equal, which is why some tests also ask for a minimum size.
    int error = 0;
    quavrel_encoder* e = quavrel_encoder_create(&s, &error);
    EXPECT_NE(e, nullptr) << quavrel_strerror(error);
    if (!e) return {};
    const size_t channels = static_cast<size_t>(s.input_channels);
    const size_t frames = pcm.size() / channels;
    Bytes out;
    size_t done = 0;
    for (size_t k = 0; done < frames; ++k) {
        // Cut to what is left, so a split larger than the input means all at once. At least one
        // size in `splits` must be above 0, or `done` stands still and the loop does not end.
        const size_t n = std::min(splits[k % splits.size()], frames - done);
        Bytes buf(quavrel_encoder_max_bytes(e, n));
        int64_t r;
        if constexpr (std::is_same_v<T, float>)
            r = quavrel_encode_float(e, pcm.data() + done * channels, n, buf.data(), buf.size());
        else if constexpr (std::is_same_v<T, int32_t>)
            r = quavrel_encode_s32(e, pcm.data() + done * channels, n, buf.data(), buf.size());
        else
            r = quavrel_encode_s16(e, pcm.data() + done * channels, n, buf.data(), buf.size());
        EXPECT_GE(r, 0) << quavrel_strerror(static_cast<int>(r));
        if (r < 0) break;
        // The buffer is as large as the bound; only the first r bytes belong to the stream.
        out.insert(out.end(), buf.begin(), buf.begin() + r);
        done += n;
    }
    // No new samples go in with finish, so the bound is asked for 0 and covers what the encoder
    // still has to give out.
    Bytes buf(quavrel_encoder_max_bytes(e, 0));
    const int64_t r = quavrel_encoder_finish(e, buf.data(), buf.size());
    EXPECT_GE(r, 0);
    if (r > 0) out.insert(out.end(), buf.begin(), buf.begin() + r);
    quavrel_encoder_destroy(e);
    return out;
}

// Music-like signal with a burst of noise a third of the way in.
std::vector<int16_t> test_pcm(int channels, double seconds, long rate = 44100) {
    auto pcm = qtest::music(channels, rate, seconds, 3);
    const auto burst = qtest::noise(channels, rate, 0.2, 0.4, 9);
    // Rounded down to a multiple of the channel count, so the burst starts on the first channel:
    // 100 stereo values give 33, then 16 * 2 = 32.
    const size_t at = pcm.size() / 3 / channels * channels;
    // The burst replaces the music instead of adding to it, so nothing can overflow, and it is cut
    // off where a short signal ends.
    for (size_t i = 0; i < burst.size() && at + i < pcm.size(); ++i) pcm[at + i] = burst[i];
    return pcm;
}

void joint_model1(quavrel_settings&) {}
// The input keeps its two channels, so the single-channel mode makes the library mix them down.
void mono_from_two_48k(quavrel_settings& s) {
    s.sample_rate = 48000;
    s.mode = QUAVREL_MODE_MONO;
    s.bitrate = 96;
}
void vbr_model2_crc(quavrel_settings& s) {
    s.vbr = 1;
    s.vbr_level = 3;
    s.model = QUAVREL_MODEL_2;
    s.error_protection = 1;
    s.mode = QUAVREL_MODE_STEREO;
}
// Only the rate and the quick interval change. The bitrate is left to its default, which at this
// rate comes to 96 kbps.
void lsf_fast_quick(quavrel_settings& s) {
    s.sample_rate = 22050;
    s.quick_interval = 4;
}
// -x where each frame's allocation remembers the frame before's (in chains of 16 frames).
void improved_joint_128(quavrel_settings& s) {
    s.improved = 1;
    s.bitrate = 128;
}

}  // namespace

TEST(Api, AnySplitOfTheInputGivesTheSameBytes) {
    // A seed of its own makes the sizes the same on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    std::vector<size_t> random;
    for (int i = 0; i < 50; ++i) random.push_back(rng() % 3000);
    // Any of the random sizes may be 0, which also tries empty calls; the 1 at the end makes sure
    // that each round of the list moves on.
    random.push_back(1);
    // One sample at a time, a size that shares no factor with the frame, and the sizes just below,
    // at and just above the 1152 samples of a frame, where an error in carrying a partial frame
    // over would show.
    const std::vector<std::vector<size_t>> splits = {{1}, {7}, {1151}, {1152}, {1153}, {4096}, random};
    for (auto adjust : {joint_model1, mono_from_two_48k, vbr_model2_crc, lsf_fast_quick}) {
        const quavrel_settings s = settings(adjust);
        const auto pcm = test_pcm(2, 1.3, s.sample_rate);
        // The split counts sample frames and this is the count of values, twice as many; encode
        // cuts it, so everything goes in with one call.
        const Bytes whole = encode(s, pcm, {pcm.size()});
        // Without this, an encoder failing in the same way for each split would pass as empty
        // equal to empty.
        ASSERT_GT(whole.size(), 1000u);
        for (const auto& split : splits) EXPECT_EQ(encode(s, pcm, split), whole) << "split " << split[0];
    }
}

TEST(Api, FloatsOfSixteenBitValuesGiveTheSameBytes) {
    for (auto adjust : {joint_model1, mono_from_two_48k, vbr_model2_crc, lsf_fast_quick}) {
        const quavrel_settings s = settings(adjust);
        auto pcm = test_pcm(2, 1.0, s.sample_rate);
        // The two ends of the 16-bit range are put in by hand, as the music need not reach them.
        pcm[10] = -32768;
        pcm[11] = 32767;
        std::vector<float> f(pcm.size());
        // Dividing by a power of two is exact in a float, so each 16-bit value survives: -32768
        // becomes -1.0 and 32767 becomes 0.999969. The streams may thus be asked to match byte for
        // byte, not just closely.
        for (size_t i = 0; i < pcm.size(); ++i) f[i] = pcm[i] / 32768.0f;
        EXPECT_EQ(encode(s, f, {999}), encode(s, pcm, {999}));
    }
}

// 32-bit integers: n * 65536 is the 16-bit sample n, byte for byte; finer
// values (24-bit audio left-justified) keep their precision, as the floats
// of the same values do.
TEST(Api, ThirtyTwoBitIntegersOfSixteenBitValuesGiveTheSameBytes) {
    for (auto adjust : {joint_model1, mono_from_two_48k, vbr_model2_crc, lsf_fast_quick}) {
        const quavrel_settings s = settings(adjust);
        auto pcm = test_pcm(2, 1.0, s.sample_rate);
        pcm[10] = -32768;
        pcm[11] = 32767;
        std::vector<int32_t> wide(pcm.size()), fine(pcm.size());
        std::vector<float> fine_float(pcm.size());
        for (size_t i = 0; i < pcm.size(); ++i) {
            // A multiplication, as shifting a negative number left was undefined in older C++.
            // -32768 * 65536 is exactly INT32_MIN, so the range just holds.
            wide[i] = pcm[i] * 65536;
            // A 24-bit value, left-justified: exact as a float too.
            const int32_t v24 = std::clamp(pcm[i] * 256 + static_cast<int32_t>(i % 256) - 128, -8388608, 8388607);
            // For a sample of 100 at i = 0, v24 is 25600 - 128 = 25472, written as 25472 * 256 in
            // the integers and 25472 / 2^23 in the floats: the same fraction of full scale. The
            // low byte runs with i, so the values fall between the 16-bit steps.
            fine[i] = v24 * 256;
            fine_float[i] = static_cast<float>(v24) / 8388608.0f;
        }
        EXPECT_EQ(encode(s, wide, {999}), encode(s, pcm, {999}));
        // Integers and floats are also split differently, so this comparison leans on the split
        // not mattering.
        const Bytes fine_bytes = encode(s, fine, {1152});
        EXPECT_EQ(fine_bytes, encode(s, fine_float, {700}));
        // The streams have to differ: an encoder that dropped the low bits of both inputs would
        // pass the comparison above as well.
        EXPECT_NE(fine_bytes, encode(s, pcm, {1152}));
    }
    // The ends of the range are accepted.
    std::vector<int32_t> ends(2 * 3000);
    // The pattern repeats every three values and the channels every two, so both channels meet
    // both ends of the range.
    for (size_t i = 0; i < ends.size(); ++i) ends[i] = i % 3 ? INT32_MIN : INT32_MAX;
    EXPECT_GT(encode(settings(), ends, {1000}).size(), 0u);
}

// Two channels into a single-channel stream: the mean rounded toward zero,
// as a pre-mixed single channel would give.
TEST(Api, MixingDownHalvesTowardZero) {
    // The pairs are picked for their signs. (-1, 0) has the mean 0 and (-3, 0) the mean -1 when
    // rounded toward zero; rounding down would give -1 and -2. The first two pairs would overflow
    // if they were added in 16 bits.
    std::vector<int16_t> pairs = {32767, 32767, -32768, -32768, -1, 0, 0, -1, 3, 0, -3, 0, 1, 1, -5, 2};
    const auto music = test_pcm(2, 0.5);
    pairs.insert(pairs.end(), music.begin(), music.end());
    std::vector<int16_t> mixed;
    // The sum is an int and C++ division drops the fraction toward zero, which is the rule under
    // test: (-5 + 2) / 2 is -1.
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) mixed.push_back(static_cast<int16_t>((pairs[i] + pairs[i + 1]) / 2));
    // `one` is copied from `two` before the channel count changes, so the two encoders differ in
    // the input only.
    quavrel_settings two = settings(mono_from_two_48k), one = two;
    one.input_channels = 1;
    EXPECT_EQ(encode(two, pairs, {500}), encode(one, mixed, {500}));
    // downmix selects the single-channel stream whatever the mode says.
    two.mode = QUAVREL_MODE_STEREO;
    two.downmix = 1;
    EXPECT_EQ(encode(two, pairs, {500}), encode(one, mixed, {500}));
}

TEST(Api, FloatsKeepFinerPrecisionAndAreClamped) {
    const quavrel_settings s = settings();
    std::vector<float> fine(2 * 1152 * 6), coarse(fine.size());
    for (size_t i = 0; i < fine.size(); ++i) {
        // The added 1/65536 is half a 16-bit step, so the signal sits off the 16-bit grid and
        // rounding it in the next line changes it.
        fine[i] = static_cast<float>(0.3 * std::sin(0.01 * static_cast<double>(i)) + 1.0 / 65536.0);
        coarse[i] = std::round(fine[i] * 32768.0f) / 32768.0f;
    }
    // Were floats cut to 16 bits on the way in, both inputs would give one stream.
    EXPECT_NE(encode(s, fine, {1152}), encode(s, coarse, {1152}));
    // 7.0 must count as full scale and NaN as silence. Either one let through would spoil the
    // analysis of a whole frame, not just one sample.
    std::vector<float> loud(fine.size(), 7.0f), full(fine.size(), 1.0f), odd(fine.size(), NAN), zero(fine.size(), 0.0f);
    EXPECT_EQ(encode(s, loud, {1152}), encode(s, full, {1152}));
    EXPECT_EQ(encode(s, odd, {1152}), encode(s, zero, {1152}));
}

TEST(Api, BadSettingsAreRefusedWithTheirCodes) {
    // Each case starts from valid defaults and breaks one rule, setting a second field only where
    // the rule needs it: 192 kbps is refused only together with 22.05 kHz, and 224 kbps only for a
    // single channel. Otherwise a different check could answer first with its own code.
    struct Case {
        const char* what;
        void (*adjust)(quavrel_settings&);
        int code;
    } cases[] = {
        {"rate", [](quavrel_settings& s) { s.sample_rate = 44000; }, QUAVREL_ERROR_SAMPLE_RATE},
        {"nine channels", [](quavrel_settings& s) { s.input_channels = 9; }, QUAVREL_ERROR_CHANNELS},
        {"input rate below 1 kHz", [](quavrel_settings& s) { s.input_sample_rate = 999; }, QUAVREL_ERROR_SAMPLE_RATE},
        {"stereo from one channel", [](quavrel_settings& s) { s.input_channels = 1; }, QUAVREL_ERROR_CHANNELS},
        {"mode", [](quavrel_settings& s) { s.mode = 4; }, QUAVREL_ERROR_MODE},
        {"bitrate", [](quavrel_settings& s) { s.bitrate = 8; }, QUAVREL_ERROR_BITRATE},
        {"bitrate of the other version", [](quavrel_settings& s) { s.sample_rate = 22050; s.bitrate = 192; },
         QUAVREL_ERROR_BITRATE},
        {"negative bitrate", [](quavrel_settings& s) { s.bitrate = -64; }, QUAVREL_ERROR_BITRATE},
        {"mono above 192", [](quavrel_settings& s) { s.mode = QUAVREL_MODE_MONO; s.bitrate = 224; },
         QUAVREL_ERROR_MONO_BITRATE},
        {"model", [](quavrel_settings& s) { s.model = 3; }, QUAVREL_ERROR_MODEL},
        {"model 2 at 22.05 kHz", [](quavrel_settings& s) { s.sample_rate = 22050; s.model = 2; },
         QUAVREL_ERROR_MODEL_RATE},
        {"emphasis 2", [](quavrel_settings& s) { s.emphasis = 2; }, QUAVREL_ERROR_EMPHASIS},
        {"quick interval", [](quavrel_settings& s) { s.quick_interval = -1; }, QUAVREL_ERROR_SETTING},
        {"flag of 2", [](quavrel_settings& s) { s.copyright = 2; }, QUAVREL_ERROR_SETTING},
        {"vbr of 2", [](quavrel_settings& s) { s.vbr = 2; }, QUAVREL_ERROR_SETTING},
        {"threads above 256", [](quavrel_settings& s) { s.threads = 257; }, QUAVREL_ERROR_SETTING},
        {"unknown record size", [](quavrel_settings& s) { s.size = 8; }, QUAVREL_ERROR_ARGUMENT},
    };
    for (const Case& c : cases) {
        // The same record goes through the silent check and through create, which has to return
        // null, give the same code and explain itself through the message callback.
        quavrel_settings s = settings(c.adjust);
        qtest::CapturedMessages m;
        s.message = &qtest::CapturedMessages::receive;
        s.message_data = &m;
        EXPECT_EQ(quavrel_settings_check(&s), c.code) << c.what;
        EXPECT_EQ(m.errors, "") << c.what;  // a check says nothing
        int error = 0;
        EXPECT_EQ(quavrel_encoder_create(&s, &error), nullptr) << c.what;
        EXPECT_EQ(error, c.code) << c.what;
        // The refusal's detail: the field and its value (model 2's rate comes from the model).
        if (c.code != QUAVREL_ERROR_ARGUMENT && c.code != QUAVREL_ERROR_MODEL_RATE) {
            // rfind with position 0 looks only at the start of the text, so this asks for a
            // prefix.
            EXPECT_EQ(m.errors.rfind("Setting ", 0), 0u) << c.what << ": " << m.errors;
        }
        // Exactly one message per refusal, as the receiver ends each one with a line break. A
        // record of unknown size gets none: where its callback lies cannot be known.
        EXPECT_EQ(std::count(m.errors.begin(), m.errors.end(), '\n'), c.code == QUAVREL_ERROR_ARGUMENT ? 0 : 1)
            << c.what << ": " << m.errors;
        EXPECT_EQ(m.line_breaks, 0) << c.what;
    }
    {
        quavrel_settings s = settings([](quavrel_settings& v) { v.threads = 300; });
        qtest::CapturedMessages m;
        s.message = &qtest::CapturedMessages::receive;
        s.message_data = &m;
        // The pointer for the error code may be null; the reason still arrives through the
        // callback.
        EXPECT_EQ(quavrel_encoder_create(&s, nullptr), nullptr);
        EXPECT_EQ(m.errors, "Setting threads = 300 refused: a setting is out of its range\n");
    }
    int error = 0;
    EXPECT_EQ(quavrel_encoder_create(nullptr, &error), nullptr);
    EXPECT_EQ(error, QUAVREL_ERROR_ARGUMENT);
    // VBR lifts the single-channel limit; the default bitrate depends on the rate.
    const quavrel_settings mono_vbr = settings([](quavrel_settings& s) {
        s.mode = QUAVREL_MODE_MONO;
        s.bitrate = 384;
        s.vbr = 1;
    });
    EXPECT_EQ(quavrel_settings_check(&mono_vbr), QUAVREL_OK);
    const quavrel_settings plain = settings(), lsf = settings([](quavrel_settings& s) { s.sample_rate = 16000; });
    EXPECT_EQ(quavrel_settings_bitrate(&plain), 192);
    EXPECT_EQ(quavrel_settings_bitrate(&lsf), 96);
    // Every code has a text of its own.
    std::vector<std::string> texts;
    // The codes count down from 0, so the loop meets each value to QUAVREL_ERROR_INTERNAL. Should
    // a code in between have no text, it would share the "unknown error" answer with the next such
    // code and fail the pairwise comparison.
    for (int code = 0; code >= QUAVREL_ERROR_INTERNAL; --code) texts.push_back(quavrel_strerror(code));
    for (size_t i = 0; i < texts.size(); ++i)
        for (size_t j = i + 1; j < texts.size(); ++j) EXPECT_NE(texts[i], texts[j]);
    EXPECT_STREQ(quavrel_strerror(-1000), "unknown error");
}

TEST(Api, TableFailuresComeWithTheirDetail) {
    qtest::TempDir dir;
    quavrel_settings s = settings();
    qtest::CapturedMessages m;
    s.message = &qtest::CapturedMessages::receive;
    s.message_data = &m;
    // A named string, because the settings hold only a pointer to its characters: it has to
    // outlive both create calls.
    const std::string path = dir.path();
    s.table_directory = path.c_str();
    int error = 0;
    // The directory is still empty. The failed search is a warning with the path that was tried,
    // and the refusal that follows is an error naming the table.
    EXPECT_EQ(quavrel_encoder_create(&s, &error), nullptr);
    EXPECT_EQ(error, QUAVREL_ERROR_TABLE_MISSING);
    EXPECT_EQ(m.warnings, "OpenTable: could not find " + path + "/alloc_1\n");
    EXPECT_EQ(m.errors, "Please check bit allocation table alloc_1\n");

    qtest::write_file(dir.file("alloc_1"), "30\n0 0 0 4 0 x\n");
    // The receiver appends, so the errors of the first attempt have to go before the second is
    // compared.
    m.errors.clear();
    EXPECT_EQ(quavrel_encoder_create(&s, &error), nullptr);
    EXPECT_EQ(error, QUAVREL_ERROR_TABLE_MALFORMED);
    EXPECT_EQ(m.errors, "Table alloc_1, line 2: expected subband, code, steps, bits, group, quant\n");
}

TEST(Api, BuiltInTablesAndTableFilesGiveTheSameBytes) {
    for (auto adjust : {joint_model1, vbr_model2_crc, lsf_fast_quick}) {
        // The two records differ in the directory alone; left unset, it selects the built-in
        // tables.
        quavrel_settings builtin = settings(adjust), files = builtin;
        files.table_directory = QUAVREL_TABLES;
        const auto pcm = test_pcm(2, 1.0, builtin.sample_rate);
        EXPECT_EQ(encode(builtin, pcm, {1152}), encode(files, pcm, {1152}));
    }
}

TEST(Api, FailuresAreStickyAndFinishEndsTheStream) {
    const auto pcm = test_pcm(2, 0.5);
    // A write callback that fails at the third frame.
    struct Sink {
        int calls = 0;
        Bytes bytes;
    } sink;
    quavrel_settings s = settings();
    s.write = [](void* data, const uint8_t* b, size_t n) {
        auto& k = *static_cast<Sink*>(data);
        // Fails on the third call only, so there are two good frames to count first and a later
        // call would show in `calls`.
        if (++k.calls == 3) return -1;
        k.bytes.insert(k.bytes.end(), b, b + n);
        return 0;
    };
    s.write_data = &sink;
    quavrel_encoder* e = quavrel_encoder_create(&s, nullptr);
    ASSERT_NE(e, nullptr);
    // Two complete frames at 192 kbps and 44.1 kHz: 626.94 bytes each on average, so one has 626
    // and the other is padded to 627, together 1253.
    EXPECT_EQ(quavrel_encode_s16(e, pcm.data(), 1152 * 2, nullptr, 0), int64_t{2 * 627 - 1});
    // The call in which the write fails reports the write error itself. Calls after it get
    // QUAVREL_ERROR_FAILED, while quavrel_encoder_error goes on naming the first cause.
    EXPECT_EQ(quavrel_encode_s16(e, pcm.data(), 1152, nullptr, 0), QUAVREL_ERROR_WRITE);
    EXPECT_EQ(quavrel_encoder_error(e), QUAVREL_ERROR_WRITE);
    EXPECT_STREQ(quavrel_encoder_error_message(e), "the output could not be written");
    EXPECT_EQ(quavrel_encode_s16(e, pcm.data(), 1152, nullptr, 0), QUAVREL_ERROR_FAILED);
    EXPECT_EQ(quavrel_encoder_finish(e, nullptr, 0), QUAVREL_ERROR_FAILED);
    // Still 3: neither the refused encode call nor finish reached the callback again.
    EXPECT_EQ(sink.calls, 3);
    quavrel_encoder_destroy(e);

    // A buffer too small consumes nothing and leaves the encoder usable.
    quavrel_settings plain = settings();
    e = quavrel_encoder_create(&plain, nullptr);
    ASSERT_NE(e, nullptr);
    Bytes buf(quavrel_encoder_max_bytes(e, 3000));
    // 3000 samples complete two frames, about 1250 bytes, and only 100 are offered.
    EXPECT_EQ(quavrel_encode_s16(e, pcm.data(), 3000, buf.data(), 100), QUAVREL_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(quavrel_encode_s16(e, pcm.data(), 100, buf.data(), 0), 0);  // completes no frame: needs no room
    // So do null pointers with a size: refused, not final.
    EXPECT_EQ(quavrel_encode_s16(e, pcm.data(), 100, nullptr, 10), QUAVREL_ERROR_ARGUMENT);
    EXPECT_EQ(quavrel_encode_s16(e, nullptr, 100, buf.data(), buf.size()), QUAVREL_ERROR_ARGUMENT);
    EXPECT_EQ(quavrel_encode_float(e, nullptr, 1, buf.data(), buf.size()), QUAVREL_ERROR_ARGUMENT);
    EXPECT_EQ(quavrel_encoder_finish(e, nullptr, 10), QUAVREL_ERROR_ARGUMENT);
    // None of the refusals above was recorded as a failure, in contrast to the write error of the
    // first encoder.
    EXPECT_EQ(quavrel_encoder_error(e), QUAVREL_OK);
    // Starts 100 sample frames in, after those the zero-room call took, and brings the total to
    // 3000: two frames, 626 and 627 bytes. Had the refused 3000 samples been kept, 6000 would be
    // in and five frames would come out.
    EXPECT_EQ(quavrel_encode_s16(e, pcm.data() + 200, 2900, buf.data(), buf.size()), int64_t{626 + 627});
    EXPECT_GT(quavrel_encoder_finish(e, buf.data(), buf.size()), 0);
    // Once finish has succeeded, encode and a second finish both answer with a code of their own,
    // different from that of a failed encoder.
    EXPECT_EQ(quavrel_encode_s16(e, pcm.data(), 10, buf.data(), buf.size()), QUAVREL_ERROR_FINISHED);
    EXPECT_EQ(quavrel_encoder_finish(e, buf.data(), buf.size()), QUAVREL_ERROR_FINISHED);
    quavrel_encoder_destroy(e);
    EXPECT_EQ(quavrel_encode_s16(nullptr, pcm.data(), 1, nullptr, 0), QUAVREL_ERROR_ARGUMENT);
}

// A frame comes out as soon as its last sample is in, one write per frame,
// and its information can be read right then.
TEST(Api, FramesComeOutAsSoonAsTheyAreCoded) {
    struct Sink {
        // Filled in after create returns, since the callback needs the handle for its query. That
        // is early enough: a frame is written only once samples have gone in.
        quavrel_encoder* e = nullptr;
        std::vector<quavrel_frame_info> frames;
        size_t bytes = 0;
    } sink;
    quavrel_settings s = settings([](quavrel_settings& v) {
        v.vbr = 1;
        v.vbr_level = 0;
        v.mode = QUAVREL_MODE_JOINT_STEREO;
    });
    s.write = [](void* data, const uint8_t* b, size_t n) {
        auto& k = *static_cast<Sink*>(data);
        quavrel_frame_info info;
        // Asked from inside the callback, so the information has to be up to date before the
        // frame's bytes are handed over.
        EXPECT_EQ(quavrel_encoder_last_frame(k.e, &info), QUAVREL_OK);
        EXPECT_EQ(info.bytes, static_cast<int32_t>(n));
        EXPECT_EQ(b[0], 0xFF);
        k.frames.push_back(info);
        k.bytes += n;
        return 0;
    };
    s.write_data = &sink;
    sink.e = quavrel_encoder_create(&s, nullptr);
    ASSERT_NE(sink.e, nullptr);
    quavrel_frame_info info;
    // Before the first frame there is nothing to describe, and the query says so instead of giving
    // zeros.
    EXPECT_EQ(quavrel_encoder_last_frame(sink.e, &info), QUAVREL_ERROR_ARGUMENT);
    const auto pcm = test_pcm(2, 2.0);
    for (size_t done = 0; done + 1152 <= pcm.size() / 2; done += 1152) {
        const size_t before = sink.frames.size();
        // One sample short of a frame: no bytes and no call of the callback. The single sample
        // after it, at offset 1151 within the frame, must bring the frame out at once.
        EXPECT_EQ(quavrel_encode_s16(sink.e, pcm.data() + 2 * done, 1151, nullptr, 0), 0);
        EXPECT_EQ(sink.frames.size(), before);
        EXPECT_GT(quavrel_encode_s16(sink.e, pcm.data() + 2 * done + 2 * 1151, 1, nullptr, 0), 0);
        ASSERT_EQ(sink.frames.size(), before + 1);
        // Frame numbers start at 1.
        EXPECT_EQ(sink.frames.back().number, before + 1);
    }
    bool varied = false, joint = false;
    for (const auto& f : sink.frames) {
        // Index 10 stands for 192 kbps at this rate, the default bitrate, so variable bitrate goes
        // up from the configured one and not below it.
        EXPECT_GE(f.bitrate_index, 10);
        EXPECT_EQ(f.padding, 0);
        varied |= f.bitrate_index != sink.frames[0].bitrate_index;
        // The mode alone does not show that subbands were really shared, so the bound is asked for
        // too.
        joint |= f.mode == QUAVREL_MODE_JOINT_STEREO && f.bound < 30;
    }
    // If the signal never moved the bitrate or used joint coding, the per-frame checks above would
    // have tested little.
    EXPECT_TRUE(varied);
    EXPECT_TRUE(joint);
    quavrel_encoder_destroy(sink.e);
}

// encode and finish called from the write callback or the message callback
// are refused with a code of their own; the outer call and the stream go on
// as if nothing had been tried, on one thread and on several.
TEST(Api, CallsFromInsideACallbackAreRefused) {
    struct Sink {
        quavrel_encoder* e = nullptr;
        Bytes bytes;
        std::vector<int64_t> inner;  // what the calls from inside returned
        // Filled with a constant that differs from the real input, so a call that wrongly took
        // these samples would change the stream.
        std::vector<int16_t> some = std::vector<int16_t>(2 * 1152, 1000);
        // Tries encoding without a buffer, with one, in floats, and finishing, and keeps the
        // answers to be checked when the stream is done. Asking for the bound and for the error
        // state is allowed from inside.
        void try_all() {
            Bytes room(quavrel_encoder_max_bytes(e, 1152));
            inner.push_back(quavrel_encode_s16(e, some.data(), 1152, nullptr, 0));
            inner.push_back(quavrel_encode_s16(e, some.data(), 1152, room.data(), room.size()));
            std::vector<float> f(2 * 1152, 0.5f);
            inner.push_back(quavrel_encode_float(e, f.data(), 1152, room.data(), room.size()));
            inner.push_back(quavrel_encoder_finish(e, room.data(), room.size()));
            EXPECT_EQ(quavrel_encoder_error(e), QUAVREL_OK);  // queries are answered
        }
    };
    const auto pcm = test_pcm(2, 0.6);
    for (int threads : {1, 3}) {
        // Model 2 sends a notice with its first analysis, inside the first encode call.
        quavrel_settings s = settings([](quavrel_settings& v) { v.model = QUAVREL_MODEL_2; });
        s.threads = threads;
        // Made before the callbacks are set, so this is the stream as it comes out undisturbed.
        const Bytes expected = encode(s, pcm, {1000});
        Sink sink;
        s.write = [](void* data, const uint8_t* b, size_t n) {
            auto& k = *static_cast<Sink*>(data);
            k.try_all();
            k.bytes.insert(k.bytes.end(), b, b + n);
            return 0;
        };
        s.write_data = &sink;
        s.message = [](void* data, int, const char*) {
            auto& k = *static_cast<Sink*>(data);
            // A message sent during create finds no handle yet, as `e` is assigned only when
            // create returns.
            if (k.e) k.try_all();
        };
        s.message_data = &sink;
        sink.e = quavrel_encoder_create(&s, nullptr);
        ASSERT_NE(sink.e, nullptr);
        for (size_t done = 0; done < pcm.size() / 2; done += 1000)
            ASSERT_GE(quavrel_encode_s16(sink.e, pcm.data() + 2 * done, std::min<size_t>(1000, pcm.size() / 2 - done),
                                         nullptr, 0),
                      0);
        EXPECT_GT(quavrel_encoder_finish(sink.e, nullptr, 0), 0);
        EXPECT_EQ(quavrel_encoder_error(sink.e), QUAVREL_OK);
        quavrel_encoder_destroy(sink.e);
        // Equal bytes show that the inner calls neither took samples nor ended the stream.
        EXPECT_EQ(sink.bytes, expected) << threads << " threads";
        // Every frame's write and the model's notice tried each call.
        const size_t frames = expected.size() / 626;
        // Four tries for each frame's write and four for at least one notice. A minimum, because
        // further messages would add more.
        EXPECT_GE(sink.inner.size(), 4 * (frames + 1)) << threads << " threads";
        for (int64_t r : sink.inner) EXPECT_EQ(r, QUAVREL_ERROR_IN_CALLBACK);
    }
    // The new code must not borrow the text of the general internal error.
    EXPECT_STRNE(quavrel_strerror(QUAVREL_ERROR_IN_CALLBACK), quavrel_strerror(QUAVREL_ERROR_INTERNAL));
}

// The settings record says which header its caller was built with: this
// release's and 0.3.0's (112 bytes; what lies beyond takes the defaults) are
// taken, any other size is refused with its detail.
TEST(Api, SettingsSizeGuard) {
    const auto pcm = test_pcm(2, 0.3);
    quavrel_settings own;
    quavrel_settings_init(&own);
    // The macro form passes on the size of the record this test was compiled with, which is how
    // the library learns what the caller knows.
    EXPECT_EQ(own.size, sizeof own);
    EXPECT_EQ(own.reserved, 0);
    // Pins the position of a field, because callers compiled earlier reach it by its offset. A
    // moved field would break them without any error at compile time.
    EXPECT_EQ(offsetof(quavrel_settings, table_directory), 72u);  // the hole after threads is closed
    const Bytes expected = encode(own, pcm, {1152});
    ASSERT_FALSE(expected.empty());

    // A 0.3.0 binary calls the function, not the macro: it fills 112 bytes.
    struct Old {
        quavrel_settings s;
        unsigned char beyond[64];
    } old;
    // The 0xA5 pattern marks bytes nobody has written. The parentheses round the name in the next
    // call keep a function-like macro from being expanded, so the real function is called.
    std::memset(&old, 0xA5, sizeof old);
    (quavrel_settings_init)(&old.s);
    EXPECT_EQ(old.s.size, 112u);
    // Looking at an object through unsigned char is allowed for any type, so `raw` may stay in use
    // while the record is filled again below.
    const auto* raw = reinterpret_cast<const unsigned char*>(&old);
    for (size_t i = 112; i < sizeof old; ++i) ASSERT_EQ(raw[i], 0xA5) << i;
    EXPECT_EQ(quavrel_settings_check(&old.s), QUAVREL_OK);
    // From byte 112 on the record still holds the pattern. That the stream comes out the same
    // shows those bytes are not read and the defaults are used in their place.
    EXPECT_EQ(encode(old.s, pcm, {1152}), expected);

    // A size is passed on as given, and no byte beyond it is written.
    std::memset(&old, 0xA5, sizeof old);
    // A size that check would refuse is still honoured here: filling stops after 40 bytes, and
    // judging the size is left to check and create.
    quavrel_settings_init_size(&old.s, 40);
    EXPECT_EQ(old.s.size, 40u);
    for (size_t i = 40; i < sizeof old; ++i) ASSERT_EQ(raw[i], 0xA5) << i;

    // Sizes below, next to and far above the accepted 112. Some, such as 111 and 113, differ by a
    // single byte, so an order comparison in place of an exact one would be caught.
    for (uint32_t size : {0u, 4u, 40u, 108u, 111u, 113u, 116u, static_cast<uint32_t>(sizeof own) + 8, 4096u}) {
        // Should the record grow to one of the listed sizes, that size becomes valid and must not
        // be tested as a bad one.
        if (size == sizeof own) continue;
        quavrel_settings s = own;
        qtest::CapturedMessages m;
        s.message = &qtest::CapturedMessages::receive;
        s.message_data = &m;
        s.size = size;
        EXPECT_EQ(quavrel_settings_check(&s), QUAVREL_ERROR_ARGUMENT) << size;
        int error = 0;
        EXPECT_EQ(quavrel_encoder_create(&s, &error), nullptr) << size;
        EXPECT_EQ(error, QUAVREL_ERROR_ARGUMENT) << size;
        // From 112 bytes up the callback lies where every release has it.
        if (size >= 112) {
            EXPECT_EQ(m.errors.rfind("Settings record of " + std::to_string(size) + " bytes", 0), 0u) << m.errors;
        } else {
            EXPECT_EQ(m.errors, "");
        }
    }
}

// What an encoder resolved from its settings.
TEST(Api, SettingsInUse) {
    // Most cases leave the bitrate open, so the values expected here are the ones the encoder
    // chose for the rate: 192 at 44.1 kHz, 96 at 22.05 kHz.
    struct Case {
        void (*adjust)(quavrel_settings&);
        int bitrate, rate, mode, improved;
    } cases[] = {
        {joint_model1, 192, 44100, QUAVREL_MODE_JOINT_STEREO, 0},
        {mono_from_two_48k, 96, 48000, QUAVREL_MODE_MONO, 0},
        {lsf_fast_quick, 96, 22050, QUAVREL_MODE_JOINT_STEREO, 0},
        {vbr_model2_crc, 192, 44100, QUAVREL_MODE_STEREO, 0},
        {[](quavrel_settings& s) { s.improved = 1; s.bitrate = 256; s.sample_rate = 32000; }, 256, 32000,
         QUAVREL_MODE_JOINT_STEREO, 1},
    };
    for (const Case& c : cases) {
        quavrel_settings s = settings(c.adjust);
        quavrel_encoder* e = quavrel_encoder_create(&s, nullptr);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(quavrel_encoder_bitrate(e), c.bitrate);
        EXPECT_EQ(quavrel_encoder_sample_rate(e), c.rate);
        EXPECT_EQ(quavrel_encoder_mode(e), c.mode);
        EXPECT_EQ(quavrel_encoder_improved(e), c.improved);
        EXPECT_EQ(quavrel_encoder_threads(e), 1);
        quavrel_encoder_destroy(e);
    }
    quavrel_settings s = settings();
    // 0 asks for one thread per core. hardware_concurrency may itself answer 0 when it does not
    // know, hence the minimum of 1 in the expected value.
    s.threads = 0;
    quavrel_encoder* e = quavrel_encoder_create(&s, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(quavrel_encoder_threads(e), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    quavrel_encoder_destroy(e);
    // These getters return an int, so a null handle can be answered with a negative code in place
    // of a value.
    EXPECT_EQ(quavrel_encoder_bitrate(nullptr), QUAVREL_ERROR_ARGUMENT);
    EXPECT_EQ(quavrel_encoder_threads(nullptr), QUAVREL_ERROR_ARGUMENT);
    // Checked by the compiler: the combined number has to follow its three parts, 1.2.3 giving
    // 10203.
    static_assert(QUAVREL_VERSION_NUMBER ==
                  QUAVREL_VERSION_MAJOR * 10000 + QUAVREL_VERSION_MINOR * 100 + QUAVREL_VERSION_PATCH);
}

TEST(Api, EncodersInThreadsAreIndependent) {
    // The same samples go to each setting whatever its rate. Only the bytes are compared, so it
    // does not matter that the music plays at another speed.
    const auto pcm = test_pcm(2, 1.5);
    const std::vector<quavrel_settings> all = {settings(joint_model1), settings(mono_from_two_48k),
                                               settings(vbr_model2_crc), settings(lsf_fast_quick)};
    std::vector<Bytes> alone;
    for (const auto& s : all) alone.push_back(encode(s, pcm, {777}));
    // Each setting runs twice at the same time, so state shared between encoders of the same kind
    // would show as well as between different ones.
    std::vector<Bytes> together(all.size() * 2);
    std::vector<std::thread> threads;
    // `i` is captured by value because the loop goes on while the threads run. Each thread writes
    // one element of a vector that keeps its size, so no lock is needed. The split differs from
    // thread to thread, which puts their calls out of step.
    for (size_t i = 0; i < together.size(); ++i)
        threads.emplace_back([&, i] { together[i] = encode(all[i % all.size()], pcm, {333 + i}); });
    // The joins come before any element is read.
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < together.size(); ++i) EXPECT_EQ(together[i], alone[i % all.size()]) << i;
}

TEST(Api, CppLayer) {
    const auto pcm = test_pcm(2, 1.0);
    quavrel::Encoder enc(quavrel::default_settings());
    Bytes out;
    // Spans count values, not sample frames: 1000 values are 500 frames in two channels.
    size_t n = enc.encode(std::span<const int16_t>(pcm).first(1000), out);
    n += enc.encode(std::span<const int16_t>(pcm).subspan(1000), out);
    n += enc.finish(out);
    // The calls append to `out` and return what they added, so the returned sizes have to sum to
    // its length.
    EXPECT_EQ(n, out.size());
    // The second split is larger than any input here and takes the rest in one call.
    EXPECT_EQ(out, encode(settings(), pcm, {1000, 1u << 30}));
    EXPECT_GT(enc.last_frame().number, 30u);
    // Values that are not whole sample frames are refused, nothing consumed.
    quavrel::Encoder odd(quavrel::default_settings());
    EXPECT_THROW(odd.last_frame(), quavrel::Error);  // no frame yet
    Bytes none;
    try {
        // 2305 values are 1152 sample frames and half of another. The call must refuse them all,
        // not round down.
        odd.encode(std::span<const int16_t>(pcm).first(2 * 1152 + 1), none);
        ADD_FAILURE();
    } catch (const quavrel::Error& e) {
        EXPECT_EQ(e.code(), QUAVREL_ERROR_ARGUMENT);
    }
    EXPECT_THROW(odd.encode(std::span<const float>(std::vector<float>(3)), none), quavrel::Error);
    EXPECT_TRUE(none.empty());
    // The first frame has 626 bytes and number 1. Had the refused values been taken, this call
    // would not give just that.
    EXPECT_EQ(odd.encode(std::span<const int16_t>(pcm).first(2 * 1152), none), 626u);
    EXPECT_EQ(odd.last_frame().number, 1u);
    // A flush on threads, and the timing.
    quavrel_settings threaded = settings();
    threaded.threads = 2;
    quavrel::Encoder on_threads(threaded);
    Bytes flushed;
    // 5 complete frames and 10 more values, which are 5 sample frames. The flush has to bring out
    // the five frames and keep the rest for later.
    on_threads.encode(std::span<const int16_t>(pcm).first(2 * 1152 * 5 + 10), flushed);
    on_threads.flush(flushed);
    EXPECT_EQ(qtest::walk_frames(std::string(flushed.begin(), flushed.end())).size(), 5u);
    // Goes on with the very next value. The whole then equals the unflushed stream on one thread,
    // so the flush left no mark in the bytes.
    on_threads.encode(std::span<const int16_t>(pcm).subspan(2 * 1152 * 5 + 10), flushed);
    on_threads.finish(flushed);
    EXPECT_EQ(flushed, out);
    const quavrel_timing t = on_threads.timing();
    // The stream's samples are the delay, the input and the padding. The padding is known by now,
    // because finish has been called.
    EXPECT_EQ(t.frames * 1152, t.delay + pcm.size() / 2 + static_cast<uint64_t>(t.padding));
    // The span's values are counted in frames of all the input channels.
    auto six = settings();
    // With six channels the 30000 values are 5000 sample frames; dividing by two would take them
    // for 15000.
    six.input_channels = 6;
    const std::vector<int16_t> pcm6(6 * 5000, 1000);
    quavrel::Encoder enc6(six);
    Bytes out6;
    enc6.encode(std::span<const int16_t>(pcm6), out6);
    enc6.finish(out6);
    EXPECT_EQ(out6, encode(six, pcm6, {5000}));
    try {
        // A constructor cannot return a code, so the reason for a refusal has to travel in the
        // exception.
        quavrel::Encoder bad(settings([](quavrel_settings& s) { s.bitrate = 9; }));
        ADD_FAILURE();
    } catch (const quavrel::Error& e) {
        EXPECT_EQ(e.code(), QUAVREL_ERROR_BITRATE);
    }
    EXPECT_STREQ(quavrel_version(), QUAVREL_VERSION_STRING);
}

// Threads code frames in blocks and write them in order: the same bytes as
// one thread, whatever the mode and the length (one sample, one frame, a
// partial frame, fewer frames than threads, a block and one frame more...).
TEST(Api, ThreadsGiveTheSameBytes) {
    // The modes differ in what a frame needs from earlier ones, such as the quick interval or the
    // improved allocation's memory. Those dependencies are what splitting the work among threads
    // could break.
    struct Mode {
        const char* name;
        void (*adjust)(quavrel_settings&);
    } modes[] = {
        {"joint, model 1", joint_model1},
        {"fast", [](quavrel_settings& s) { s.model = QUAVREL_MODEL_FIXED; }},
        {"model 2, dual, CRC", [](quavrel_settings& s) {
             s.model = QUAVREL_MODEL_2;
             s.mode = QUAVREL_MODE_DUAL_CHANNEL;
             s.error_protection = 1;
         }},
        {"mono from two, 48 kHz", mono_from_two_48k},
        {"VBR joint, model 2", [](quavrel_settings& s) {
             s.vbr = 1;
             s.vbr_level = 1;
             s.model = QUAVREL_MODEL_2;
         }},
        {"VBR from 32 kbps", [](quavrel_settings& s) {
             s.vbr = 1;
             s.bitrate = 32;
             s.mode = QUAVREL_MODE_STEREO;
         }},
        {"quick 3, model 1", [](quavrel_settings& s) { s.quick_interval = 3; }},
        {"quick 7, model 2", [](quavrel_settings& s) {
             s.quick_interval = 7;
             s.model = QUAVREL_MODEL_2;
         }},
        {"22.05 kHz joint", lsf_fast_quick},
        {"improved, joint 128", improved_joint_128},
        {"improved VBR", [](quavrel_settings& s) {
             s.improved = 1;
             s.vbr = 1;
         }},
    };
    const auto music = test_pcm(2, 3.2);  // 122 frames
    // Lengths round the block of 16 frames: below one, exactly one, one frame and a little more,
    // and several blocks with a remainder.
    const std::vector<size_t> lengths = {1, 1000, 1152, 3 * 1152, 16 * 1152, 17 * 1152 + 5, 39 * 1152, music.size() / 2};
    for (const Mode& m : modes) {
        for (size_t frames : lengths) {
            // Frames hold two values each, so the first 2 * `frames` values are copied.
            const std::vector<int16_t> pcm(music.begin(), music.begin() + static_cast<long>(2 * frames));
            quavrel_settings one = settings(m.adjust);
            const Bytes alone = encode(one, pcm, {frames});
            for (int threads : {2, 8}) {
                // Copied from the single-thread settings, so the thread count is the only
                // difference. The call sizes differ too, 700 against everything at once, so blocks
                // fill up in the middle of calls.
                quavrel_settings many = one;
                many.threads = threads;
                EXPECT_EQ(encode(many, pcm, {700}), alone) << m.name << ", " << frames << " frames, " << threads << " threads";
            }
        }
    }
}

// 16-bit and float calls may alternate within a frame, with threads too
// (where 16-bit pairs are gathered as they come and split later).
TEST(Api, SixteenBitFloatAndThirtyTwoBitCallsMixWithinFrames) {
    const auto pcm = test_pcm(2, 1.5);
    const quavrel_settings one = settings();
    const Bytes whole = encode(one, pcm, {pcm.size() / 2});
    // Makes sure that the reference is a real stream before others are compared with it.
    ASSERT_GT(whole.size(), 1000u);
    for (int threads : {1, 4}) {
        quavrel_settings s = one;
        s.threads = threads;
        int error = 0;
        quavrel_encoder* e = quavrel_encoder_create(&s, &error);
        ASSERT_NE(e, nullptr) << quavrel_strerror(error);
        // Eight sizes and a format chosen by k % 4 give each size one format. The first frame
        // already mixes two: 700 samples in 16 bits, 300 as floats, then 152 of the next 1500 in
        // 16 bits again.
        const size_t frames = pcm.size() / 2, sizes[] = {700, 300, 1500, 1, 900, 400, 2, 1200};
        Bytes out;
        for (size_t done = 0, k = 0; done < frames; ++k) {
            const size_t n = std::min(sizes[k % 8], frames - done);
            Bytes buf(quavrel_encoder_max_bytes(e, n));
            int64_t r;
            // Tested before the odd case, as 3 is odd too: k = 1, 5 are floats, k = 3, 7 are
            // 32-bit integers, and even calls are 16-bit.
            if (k % 4 == 3) {
                std::vector<int32_t> w(2 * n);
                // Both conversions are exact, as the tests of single formats show, so any
                // difference must come from the switching.
                for (size_t i = 0; i < 2 * n; ++i) w[i] = pcm[2 * done + i] * 65536;
                r = quavrel_encode_s32(e, w.data(), n, buf.data(), buf.size());
            } else if (k % 2) {
                std::vector<float> f(2 * n);
                for (size_t i = 0; i < 2 * n; ++i) f[i] = pcm[2 * done + i] / 32768.0f;
                r = quavrel_encode_float(e, f.data(), n, buf.data(), buf.size());
            } else {
                r = quavrel_encode_s16(e, pcm.data() + 2 * done, n, buf.data(), buf.size());
            }
            ASSERT_GE(r, 0) << quavrel_strerror(static_cast<int>(r));
            out.insert(out.end(), buf.begin(), buf.begin() + r);
            done += n;
        }
        // The last frames, and with threads whatever blocks are still held, come out here.
        Bytes buf(quavrel_encoder_max_bytes(e, 0));
        const int64_t r = quavrel_encoder_finish(e, buf.data(), buf.size());
        ASSERT_GE(r, 0);
        out.insert(out.end(), buf.begin(), buf.begin() + r);
        quavrel_encoder_destroy(e);
        EXPECT_EQ(out, whole) << threads << " threads";
    }
}

// With threads the write callback still runs on the caller's thread, with
// each frame's information, and frames come out in order.
TEST(Api, ThreadsWriteFramesInOrder) {
    struct Sink {
        quavrel_encoder* e = nullptr;
        // Taken when the sink is made, on the test's own thread, and compared in each callback
        // with the thread that runs it.
        std::thread::id caller = std::this_thread::get_id();
        uint64_t expected = 1;
        bool ok = true;
    } sink;
    quavrel_settings s = settings();
    s.threads = 4;
    s.write_data = &sink;
    s.write = [](void* data, const uint8_t*, size_t n) {
        auto& k = *static_cast<Sink*>(data);
        quavrel_frame_info info;
        // `ok` only ever goes from true to false, so one check at the end covers all the frames.
        k.ok &= std::this_thread::get_id() == k.caller;
        // `expected` moves on only if the query succeeded, so after a failed query the numbers no
        // longer fit either.
        k.ok &= quavrel_encoder_last_frame(k.e, &info) == QUAVREL_OK && info.number == k.expected++ &&
                info.bytes == static_cast<int32_t>(n);
        return 0;
    };
    sink.e = quavrel_encoder_create(&s, nullptr);
    ASSERT_NE(sink.e, nullptr);
    const auto pcm = test_pcm(2, 4.0);
    for (size_t done = 0; done < pcm.size() / 2; done += 500)
        ASSERT_GE(quavrel_encode_s16(sink.e, pcm.data() + 2 * done, std::min<size_t>(500, pcm.size() / 2 - done), nullptr, 0), 0);
    ASSERT_GE(quavrel_encoder_finish(sink.e, nullptr, 0), 0);
    EXPECT_TRUE(sink.ok);
    // One past the last number. 4 s are 176400 samples, 153 frames and 144 samples; those and the
    // 481 of delay fit one more frame, so 154 come out and `expected` ends at 155.
    EXPECT_EQ(sink.expected, (pcm.size() / 2 + 1151) / 1152 + 1);
    quavrel_encoder_destroy(sink.e);

    // Through buffers, the bound covers the frames held by the threads.
    quavrel_settings b = settings();
    b.threads = 3;
    // encode sizes each buffer by the bound for that call alone, so a bound that forgot the frames
    // held back would end in a refused call.
    EXPECT_EQ(encode(b, pcm, {5000}), encode(settings(), pcm, {5000}));
    b.threads = 0;  // one per core
    // Single-sample calls: most of them give nothing, and the one that releases a block has to fit
    // it into the bound for one sample.
    EXPECT_EQ(encode(b, pcm, {1}), encode(settings(), pcm, {1}));
}

// Where a click decodes is where the timing query says: input sample n comes
// out as sample n + delay, and after finish the stream's samples are the
// delay, the input and the padding.
TEST(Api, TimingTellsWhereTheInputDecodes) {
    for (const int threads : {1, 4}) {
        // 5000 samples give 5 frames with 5760 - 5481 = 279 samples of padding, and 3456 give 4
        // with 671. 2976 is one sample more than 3 frames can hold with the delay, so a fourth is
        // needed and the padding is 1151, its largest value.
        for (const size_t length : {size_t{5000}, size_t{3 * 1152}, size_t{3 * 1152 - 480}}) {
            quavrel_settings s = settings();
            s.threads = threads;
            std::vector<int16_t> pcm(2 * length, 0);
            // The click is at sample frame 1000 in both channels, and the rest is silence, so the
            // loudest decoded sample marks its place.
            pcm[2 * 1000] = pcm[2 * 1000 + 1] = 24000;
            quavrel_encoder* e = quavrel_encoder_create(&s, nullptr);
            ASSERT_NE(e, nullptr);
            quavrel_timing t;
            ASSERT_EQ(quavrel_encoder_timing(e, &t), QUAVREL_OK);
            EXPECT_EQ(t.frame_samples, 1152);
            EXPECT_EQ(t.delay, 481);
            // -1 means not known yet: the padding depends on the total length, which only finish
            // settles. It must still be -1 after the samples have gone in.
            EXPECT_EQ(t.padding, -1);
            Bytes out(quavrel_encoder_max_bytes(e, length));
            const int64_t n = quavrel_encode_s16(e, pcm.data(), length, out.data(), out.size());
            ASSERT_GE(n, 0);
            EXPECT_EQ(quavrel_encoder_timing(e, &t), QUAVREL_OK);
            EXPECT_EQ(t.input_samples, length);
            EXPECT_EQ(t.padding, -1);
            Bytes tail(quavrel_encoder_max_bytes(e, 0));
            const int64_t m = quavrel_encoder_finish(e, tail.data(), tail.size());
            ASSERT_GE(m, 0);
            // Cut to what encode wrote before the tail is appended; otherwise unused buffer bytes
            // would lie between the frames.
            out.resize(static_cast<size_t>(n));
            out.insert(out.end(), tail.begin(), tail.begin() + m);
            ASSERT_EQ(quavrel_encoder_timing(e, &t), QUAVREL_OK);
            quavrel_encoder_destroy(e);
            EXPECT_EQ(t.frames, qtest::stream_frames(length));
            EXPECT_EQ(t.frames * 1152, t.delay + t.input_samples + static_cast<uint64_t>(t.padding));
            // At least a whole frame of padding would mean a frame more than needed.
            EXPECT_GE(t.padding, 0);
            EXPECT_LT(t.padding, 1152);

            qtest::TempDir dir;
            qtest::write_file(dir.file("click.mp2"), std::string(out.begin(), out.end()));
            const qtest::Decoded d = qtest::decode_mpg123(dir.file("click.mp2"));
            const qtest::MadCheck mad = qtest::check_mad(dir.file("click.mp2"));
            ASSERT_TRUE(d.ok) << d.error;
            for (const auto* decoded : {&d.pcm, &mad.pcm}) {
                // The decoders must give back each sample, which works because decode_mpg123 turns
                // gapless trimming off.
                ASSERT_EQ(decoded->size(), 2 * (t.delay + t.input_samples + static_cast<uint64_t>(t.padding)));
                // Only the first channel is searched. The strict comparison keeps the earliest of
                // equal peaks.
                size_t peak = 0;
                for (size_t i = 0; i < decoded->size() / 2; ++i)
                    if (std::abs((*decoded)[2 * i]) > std::abs((*decoded)[2 * peak])) peak = i;
                // The click has to come out at 1000 + 481 = 1481 exactly, in both decoders, for
                // each length and thread count.
                EXPECT_EQ(peak, 1000u + static_cast<size_t>(t.delay)) << "threads " << threads << " length " << length;
            }
        }
    }
    quavrel_timing t;
    EXPECT_EQ(quavrel_encoder_timing(nullptr, &t), QUAVREL_ERROR_ARGUMENT);
}

// A flush gets every complete frame out, however many threads hold them, and
// changes no byte of the stream.
TEST(Api, FlushGivesEveryCompleteFrameAndTheSameBytes) {
    for (auto adjust : {joint_model1, vbr_model2_crc, lsf_fast_quick, improved_joint_128}) {
        const quavrel_settings one = settings(adjust);
        const auto pcm = test_pcm(2, 4.0, one.sample_rate);
        // The reference comes from one call on one thread with no flush.
        const Bytes plain = encode(one, pcm, {pcm.size()});
        for (const int threads : {1, 3, 8}) {
            quavrel_settings s = one;
            s.threads = threads;
            quavrel_encoder* e = quavrel_encoder_create(&s, nullptr);
            ASSERT_NE(e, nullptr);
            Bytes out;
            size_t done = 0;
            bool held_any = false;
            // Flushes after runs of various lengths, two in a row once.
            for (const size_t n : {size_t{5000}, size_t{1152 * 20}, size_t{1}, size_t{0}, size_t{1152 * 3 + 7}, size_t{999}}) {
                Bytes buf(quavrel_encoder_max_bytes(e, n));
                const int64_t r = quavrel_encode_s16(e, pcm.data() + 2 * done, n, buf.data(), buf.size());
                ASSERT_GE(r, 0);
                out.insert(out.end(), buf.begin(), buf.begin() + r);
                done += n;
                // Counted before the flush: fewer frames out than have been completed means that
                // some are still held.
                held_any |= qtest::walk_frames(std::string(out.begin(), out.end())).size() < done / 1152;
                Bytes held(quavrel_encoder_max_bytes(e, 0));
                const int64_t f = quavrel_encoder_flush(e, held.data(), held.size());
                ASSERT_GE(f, 0);
                // A single thread holds no complete frame back, so its flush has nothing to give.
                if (threads == 1) {
                    EXPECT_EQ(f, 0);
                }
                out.insert(out.end(), held.begin(), held.begin() + f);
                // Complete frames only, with no partial one filled up: after 5000 samples 4
                // frames, after 28040 samples 24. The next sample and the empty call leave it at
                // 24.
                EXPECT_EQ(qtest::walk_frames(std::string(out.begin(), out.end())).size(), done / 1152)
                    << "threads " << threads << " after " << done;
            }
            const size_t frames = pcm.size() / 2;
            // The rest goes in with one call after the last flush, so the stream also has to go on
            // properly from there.
            Bytes buf(quavrel_encoder_max_bytes(e, frames - done));
            const int64_t r = quavrel_encode_s16(e, pcm.data() + 2 * done, frames - done, buf.data(), buf.size());
            ASSERT_GE(r, 0);
            out.insert(out.end(), buf.begin(), buf.begin() + r);
            buf.assign(quavrel_encoder_max_bytes(e, 0), 0);
            const int64_t t = quavrel_encoder_finish(e, buf.data(), buf.size());
            ASSERT_GE(t, 0);
            out.insert(out.end(), buf.begin(), buf.begin() + t);
            // With the stream finished there is nothing left to flush, and the call is refused,
            // not answered with 0.
            EXPECT_EQ(quavrel_encoder_flush(e, buf.data(), buf.size()), QUAVREL_ERROR_FINISHED);
            quavrel_encoder_destroy(e);
            EXPECT_EQ(out, plain) << "threads " << threads;
            // Shows that the test did its work: with several threads there was something to flush
            // at least once, and with one there was not.
            EXPECT_EQ(held_any, threads > 1);
        }
    }
}

// With -x, where the allocation remembers the frame before's, the memory
// starts again every 16 frames (a frame whose index is a multiple of 16 has
// none), so that blocks of 16 are decided on their own threads: on a signal
// that repeats every frame, whose frames from the second on are analysed
// alike, frame 15 (which remembers frame 14) and frame 16 (which remembers
// nothing) differ by the memory alone, and every chain after the first
// gives the same frames. On any number of threads, flushed or not.
TEST(Api, ImprovedAllocationMemoryStartsAgainEverySixteenFrames) {
    quavrel_settings s = settings(improved_joint_128);
    s.sample_rate = 48000;  // 384 bytes a frame, none padded
    constexpr size_t kFrame = 1152, kFrames = 64, kBytes = 384;
    // The length of exactly one frame, 0.024 s, so noise and tones are made once and then
    // repeated.
    const double seconds = static_cast<double>(kFrame) / s.sample_rate;
    const auto noise = qtest::noise(2, s.sample_rate, seconds, 0.3, 3);
    // Tones on the frame's period (multiples of 125 / 3 Hz), mixed
    // differently in each channel. (On many such signals the memory changes
    // nothing: this one is chosen for a frame it changes.)
    const auto tones = qtest::tones({{{125.0, 0.16}, {1375.0 / 3, 0.11}, {5000.0 / 3, 0.055}, {6250.0, 0.027}, {12500.0, 0.016}},
                                     {{125.0, 0.12}, {1375.0 / 3, 0.14}, {5000.0 / 3, 0.03}, {6250.0, 0.035}, {12500.0, 0.01}}},
                                    2, s.sample_rate, seconds);
    // The generators cut the length down to whole samples; a value lost to rounding would shift
    // each repetition against the frames, so the length is checked.
    ASSERT_EQ(noise.size(), 2 * kFrame);
    ASSERT_EQ(tones.size(), 2 * kFrame);
    std::vector<int16_t> pcm;
    for (size_t f = 0; f < kFrames; ++f)
        for (size_t i = 0; i < 2 * kFrame; ++i) pcm.push_back(static_cast<int16_t>(noise[i] + tones[i]));  // within range
    // Kept from the first run, which is one thread without a flush; the other runs are compared
    // with it.
    Bytes first;
    // Unflushed, and flushed after the frames given (a block then ends early
    // and the next one starts within a chain; the one after that too, where
    // the rest comes at once).
    const std::vector<std::vector<size_t>> flushes = {{}, {5}, {5, 16, 21, 40}};
    for (const int threads : {1, 3, 8})
        for (const auto& flush : flushes) {
            s.threads = threads;
            std::string what = "threads " + std::to_string(threads) + ", flushed after";
            for (const size_t f : flush) what += " " + std::to_string(f);
            Bytes out;
            if (flush.empty()) {
                out = encode(s, pcm, {pcm.size()});
            } else {
                quavrel_encoder* e = quavrel_encoder_create(&s, nullptr);
                ASSERT_NE(e, nullptr);
                size_t done = 0;
                std::vector<size_t> upto = flush;
                // The last step feeds everything after the final flush point. For {5, 16, 21, 40}
                // the calls bring 5, 11, 5, 19 and 24 frames.
                upto.push_back(kFrames);
                for (const size_t frames : upto) {
                    const size_t n = frames * kFrame - done;
                    // Encode and flush write into the same buffer one after the other, so it has
                    // room for both bounds.
                    Bytes buf(quavrel_encoder_max_bytes(e, n) + quavrel_encoder_max_bytes(e, 0));
                    const int64_t r = quavrel_encode_s16(e, pcm.data() + 2 * done, n, buf.data(), buf.size());
                    ASSERT_GE(r, 0);
                    // The flush writes behind the r bytes of the call before it, and is told only
                    // the room left over.
                    const int64_t f = quavrel_encoder_flush(e, buf.data() + r, buf.size() - static_cast<size_t>(r));
                    ASSERT_GE(f, 0);
                    out.insert(out.end(), buf.begin(), buf.begin() + r + f);
                    done += n;
                }
                Bytes buf(quavrel_encoder_max_bytes(e, 0));
                const int64_t r = quavrel_encoder_finish(e, buf.data(), buf.size());
                ASSERT_GE(r, 0);
                out.insert(out.end(), buf.begin(), buf.begin() + r);
                quavrel_encoder_destroy(e);
            }
            // At least, not exactly: the delay adds a last frame after the 64.
            ASSERT_GE(out.size(), kFrames * kBytes) << what;
            // Cutting at fixed distances works only because no frame at this rate is padded.
            const auto frame = [&](size_t k) { return Bytes(out.begin() + k * kBytes, out.begin() + (k + 1) * kBytes); };
            // The audio is the same in both, so only the memory can make them differ: frame 15 has
            // a predecessor to remember and frame 16 starts afresh.
            EXPECT_NE(frame(15), frame(16)) << what;
            // Starts with the second chain, because the frames at the very beginning are analysed
            // with nothing before them. It compares 16 with 32 and so on, up to 47 with 63.
            for (size_t k = 16; k + 16 < kFrames; ++k) EXPECT_EQ(frame(k), frame(k + 16)) << what << ", frame " << k;
            if (first.empty()) first = out;
            EXPECT_EQ(out, first) << what;
        }
}

// In buffer mode every frame of a call is described, in the order of its
// bytes: the descriptions cut the buffer into frames as their headers do, and
// they are those the write callback sees one at a time.
TEST(Api, EveryFrameOfACallIsDescribed) {
    const auto pcm = test_pcm(2, 3.0);
    for (const int threads : {1, 4}) {
        for (auto adjust : {joint_model1, vbr_model2_crc, lsf_fast_quick}) {
            quavrel_settings s = settings(adjust);
            s.threads = threads;
            // Joint stereo in the variable bitrate case, so the bound has a chance to change from
            // frame to frame as well.
            s.mode = s.vbr ? QUAVREL_MODE_JOINT_STEREO : s.mode;
            // The write callback's view, one frame at a time.
            struct Sink {
                quavrel_encoder* e = nullptr;
                std::vector<quavrel_frame_info> frames;
            } sink;
            // A second encoder with equal settings writes through the callback. It is fed the same
            // pieces, so its per-frame view can be laid beside the buffer's descriptions.
            quavrel_settings w = s;
            w.write = [](void* data, const uint8_t*, size_t) {
                auto& k = *static_cast<Sink*>(data);
                quavrel_frame_info info;
                EXPECT_EQ(quavrel_encoder_last_frame(k.e, &info), QUAVREL_OK);
                k.frames.push_back(info);
                return 0;
            };
            w.write_data = &sink;
            sink.e = quavrel_encoder_create(&w, nullptr);
            ASSERT_NE(sink.e, nullptr);

            quavrel_encoder* e = quavrel_encoder_create(&s, nullptr);
            ASSERT_NE(e, nullptr);
            std::vector<quavrel_frame_info> described;
            std::mt19937 rng(5);
            const size_t total = pcm.size() / 2;
            // Runs once more when all the input is in: that pass calls finish, whose frames must
            // be described as well, and then leaves the loop.
            for (size_t done = 0; done <= total;) {
                const bool last = done == total;
                // Up to 8999 samples, so a call may complete several frames or none, and may also
                // be empty.
                const size_t n = last ? 0 : std::min<size_t>(rng() % 9000, total - done);
                Bytes buf(quavrel_encoder_max_bytes(e, n));
                const int64_t r = last ? quavrel_encoder_finish(e, buf.data(), buf.size())
                                       : quavrel_encode_s16(e, pcm.data() + 2 * done, n, buf.data(), buf.size());
                ASSERT_GE(r, 0);
                ASSERT_GE(last ? quavrel_encoder_finish(sink.e, nullptr, 0)
                               : quavrel_encode_s16(sink.e, pcm.data() + 2 * done, n, nullptr, 0),
                          0);
                // Starts at a value that is not expected, so a query that forgot to set the count
                // would be noticed.
                size_t count = 99;
                const quavrel_frame_info* f = quavrel_encoder_frames(e, &count);
                const auto headers = qtest::walk_frames(std::string(buf.begin(), buf.begin() + r));
                // The headers in the bytes are the judge: as many descriptions as frames, with the
                // same lengths and fields in the same order.
                ASSERT_EQ(count, headers.size());
                size_t offset = 0;
                for (size_t i = 0; i < count; ++i) {
                    EXPECT_EQ(headers[i].offset, offset);
                    EXPECT_EQ(headers[i].length, static_cast<size_t>(f[i].bytes));
                    EXPECT_EQ(headers[i].bitrate_index, f[i].bitrate_index);
                    EXPECT_EQ(headers[i].padding_bit, f[i].padding);
                    EXPECT_EQ(headers[i].mode, f[i].mode);
                    EXPECT_EQ(headers[i].mode_extension, f[i].mode_extension);
                    // The list starts anew with each call, but the numbers run on through the
                    // stream.
                    EXPECT_EQ(f[i].number, described.size() + 1);
                    offset += static_cast<size_t>(f[i].bytes);
                    described.push_back(f[i]);
                }
                // No byte of the call is left undescribed.
                EXPECT_EQ(offset, static_cast<size_t>(r));
                if (last) break;
                done += n;
            }
            // A refused call describes nothing.
            size_t count = 99;
            // The encoder is finished, so this call is refused. The descriptions of the call
            // before must be gone: a null pointer and a count of 0.
            EXPECT_EQ(quavrel_encoder_finish(e, nullptr, 0), QUAVREL_ERROR_FINISHED);
            EXPECT_EQ(quavrel_encoder_frames(e, &count), nullptr);
            EXPECT_EQ(count, 0u);
            quavrel_encoder_destroy(e);
            quavrel_encoder_destroy(sink.e);

            ASSERT_EQ(described.size(), sink.frames.size());
            bool varied = false;
            for (size_t i = 0; i < described.size(); ++i) {
                const quavrel_frame_info& a = described[i];
                const quavrel_frame_info& b = sink.frames[i];
                // Compared field by field, as comparing the raw memory would also compare any
                // padding bytes in the structure.
                EXPECT_TRUE(a.number == b.number && a.bytes == b.bytes && a.bitrate == b.bitrate &&
                            a.bitrate_index == b.bitrate_index && a.padding == b.padding && a.mode == b.mode &&
                            a.mode_extension == b.mode_extension && a.bound == b.bound)
                    << i;
                varied |= described[i].bitrate != described[0].bitrate || described[i].bound != described[0].bound;
            }
            // If all the frames were alike, a list in the wrong order could pass most of the
            // comparisons above.
            EXPECT_TRUE(varied);
        }
    }
}

// Ancillary data: the bytes the callback gives sit at the very end of every
// frame, the frames keep their lengths, and the audio before them decodes
// (CRC included) and keeps its quality.
TEST(Api, AncillaryDataEndsEveryFrame) {
    struct Filler {
        std::vector<uint64_t> numbers;
        // The value depends on the frame and on the position, so swapped frames and shifted bytes
        // both show. It wraps at 256: frame 2, byte 3 gives 74 + 33 + 1 = 108.
        static uint8_t byte(uint64_t number, size_t i) { return static_cast<uint8_t>(number * 37 + i * 11 + 1); }
        static void fill(void* data, const quavrel_frame_info* f, uint8_t* bytes, size_t size) {
            auto& k = *static_cast<Filler*>(data);
            k.numbers.push_back(f->number);
            for (size_t i = 0; i < size; ++i) {
                // The bytes must arrive zeroed, so a callback that fills only some of them leaves
                // no leftovers in the stream.
                EXPECT_EQ(bytes[i], 0);
                bytes[i] = byte(f->number, i);
            }
        }
    };
    struct Mode {
        const char* name;
        void (*adjust)(quavrel_settings&);
    } modes[] = {
        {"cbr", [](quavrel_settings&) {}},
        {"crc", [](quavrel_settings& s) {
             s.error_protection = 1;
             s.mode = QUAVREL_MODE_STEREO;
         }},
        {"threads", [](quavrel_settings& s) { s.threads = 4; }},
        {"vbr", [](quavrel_settings& s) {
             // Reuses the shared settings and then changes the mode they set, so the order of the
             // two lines matters.
             vbr_model2_crc(s);
             s.mode = QUAVREL_MODE_JOINT_STEREO;
         }},
        {"lsf mono", [](quavrel_settings& s) {
             s.sample_rate = 24000;
             s.input_channels = 1;
             s.mode = QUAVREL_MODE_MONO;
             s.bitrate = 64;
         }},
    };
    for (const Mode& mode : modes) {
        quavrel_settings plain = settings(mode.adjust);
        const auto pcm = test_pcm(plain.input_channels, 2.0, plain.sample_rate);
        for (const bool through_write : {false, true}) {
            // A single byte and a larger block: both ends of ordinary use. AncillaryDataSizes goes
            // on to the largest size.
            for (const int32_t size : {1, 40}) {
                quavrel_settings s = plain;
                s.ancillary_bytes = size;
                Filler filler;
                s.ancillary = &Filler::fill;
                s.ancillary_data = &filler;
                Bytes out;
                if (through_write) {
                    // `data` is the output vector itself. The bytes are copied because they are
                    // needed after the callback returns.
                    s.write = [](void* data, const uint8_t* b, size_t n) {
                        static_cast<Bytes*>(data)->insert(static_cast<Bytes*>(data)->end(), b, b + n);
                        return 0;
                    };
                    s.write_data = &out;
                    quavrel_encoder* e = quavrel_encoder_create(&s, nullptr);
                    ASSERT_NE(e, nullptr) << mode.name;
                    ASSERT_GE(quavrel_encode_s16(e, pcm.data(), pcm.size() / plain.input_channels, nullptr, 0), 0);
                    ASSERT_GE(quavrel_encoder_finish(e, nullptr, 0), 0);
                    quavrel_encoder_destroy(e);
                } else {
                    out = encode(s, pcm, {1000});
                }
                const std::string what = std::string(mode.name) + " " + std::to_string(size) +
                                         (through_write ? " write" : " buffer");
                const std::string bytes(out.begin(), out.end());
                const auto frames = qtest::walk_frames(bytes);
                // The count is that of a plain stream: ancillary bytes take room inside the frames
                // and do not add any.
                ASSERT_EQ(frames.size(), qtest::stream_frames(pcm.size() / plain.input_channels)) << what;
                ASSERT_EQ(filler.numbers.size(), frames.size()) << what;
                size_t end = 0;
                for (size_t i = 0; i < frames.size(); ++i) {
                    EXPECT_EQ(filler.numbers[i], i + 1) << what;
                    end = frames[i].offset + frames[i].length;
                    for (size_t k = 0; k < static_cast<size_t>(size); ++k)
                        ASSERT_EQ(static_cast<uint8_t>(bytes[end - size + k]), Filler::byte(i + 1, k))
                            << what << " frame " << i + 1;
                }
                // The walk reached the very last byte, so neither a gap nor a cut-off frame was
                // passed over.
                EXPECT_EQ(end, bytes.size()) << what;

                qtest::TempDir dir;
                qtest::write_file(dir.file("a.mp2"), bytes);
                const qtest::MadCheck mad = qtest::check_mad(dir.file("a.mp2"));
                // libmad counts a failed CRC as an error, so in the protected modes this also
                // shows that the checksum is still right.
                EXPECT_EQ(mad.errors, 0) << what << mad.first_error;
                EXPECT_EQ(static_cast<size_t>(mad.frames), frames.size()) << what;
                const qtest::Decoded d = qtest::decode_mpg123(dir.file("a.mp2"));
                ASSERT_TRUE(d.ok) << what << d.error;
                EXPECT_EQ(mad.pcm.size(), d.pcm.size()) << what;
                const double snr = qtest::snr_db(pcm, d.pcm, plain.input_channels, 0);
                const Bytes reference = encode(plain, pcm, {1000});
                qtest::write_file(dir.file("p.mp2"), std::string(reference.begin(), reference.end()));
                const double plain_snr = qtest::snr_db(pcm, qtest::decode_mpg123(dir.file("p.mp2")).pcm,
                                                       plain.input_channels, 0);
                // The audio has fewer bits to live on, so a small loss is expected, but no more
                // than 3 dB against the same settings without ancillary data.
                EXPECT_GT(snr, plain_snr - 3.0) << what << " " << snr << " dB against " << plain_snr;
                // A floor of its own, in case the plain stream were poor too and the comparison
                // said little.
                EXPECT_GT(snr, 8.0) << what;
                // A variable bitrate may pick a larger frame to make up for the bytes taken, so
                // lengths are compared only where the bitrate is constant.
                if (!plain.vbr) {
                    // The frames keep their lengths: the audio takes the rest.
                    const auto plain_frames = qtest::walk_frames(std::string(reference.begin(), reference.end()));
                    ASSERT_EQ(plain_frames.size(), frames.size());
                    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].length, plain_frames[i].length);
                }
            }
        }
    }
}

// Without a callback the ancillary bytes are zeros; a size leaving no room
// for the audio is refused with its detail; the largest one that leaves
// room still gives a stream that decodes.
TEST(Api, AncillaryDataSizes) {
    quavrel_settings s = settings();
    s.ancillary_bytes = 25;
    const auto pcm = test_pcm(2, 0.5);
    const Bytes out = encode(s, pcm, {4096});
    const std::string bytes(out.begin(), out.end());
    const auto frames = qtest::walk_frames(bytes);
    ASSERT_GT(frames.size(), 10u);
    // Looks at the last 25 bytes of each frame: with no callback set, they have to be zero and not
    // leftover audio bits.
    for (const auto& f : frames) EXPECT_EQ(bytes.substr(f.offset + f.length - 25, 25), std::string(25, '\0'));
    // The room is really taken from the audio, so the stream cannot equal one without ancillary
    // bytes.
    EXPECT_NE(out, encode(settings(), pcm, {4096}));

    // 32 kbps, one channel, 48 kHz: frames of 96 bytes; with a CRC and in VBR too.
    for (auto adjust : {+[](quavrel_settings& v) {
                            // The plus before each lambda turns it into a plain function pointer,
                            // which gives the braced list a single element type.
                            v.sample_rate = 48000;
                            v.input_channels = 1;
                            v.mode = QUAVREL_MODE_MONO;
                            v.bitrate = 32;
                            v.error_protection = 1;
                        },
                        +[](quavrel_settings& v) {
                            v.vbr = 1;
                            v.mode = QUAVREL_MODE_JOINT_STEREO;
                        }}) {
        quavrel_settings t = settings(adjust);
        qtest::CapturedMessages m;
        t.message = &qtest::CapturedMessages::receive;
        t.message_data = &m;
        int largest = 0;
        // Goes up byte by byte until create refuses for the first time, so the limit is found and
        // not written into the test.
        for (int n = 1; n < 2000; ++n) {
            t.ancillary_bytes = n;
            quavrel_encoder* e = quavrel_encoder_create(&t, nullptr);
            if (!e) break;
            quavrel_encoder_destroy(e);
            largest = n;
        }
        ASSERT_GT(largest, 10);
        // The refusal that ended the search has left its message, which would mix with the one
        // examined next.
        m.errors.clear();
        t.ancillary_bytes = largest + 1;
        int error = 0;
        EXPECT_EQ(quavrel_encoder_create(&t, &error), nullptr);
        EXPECT_EQ(error, QUAVREL_ERROR_SETTING);
        // The message has to carry the value that was refused, so that a caller can see how far
        // off it is.
        EXPECT_TRUE(m.errors.find("ancillary_bytes " + std::to_string(largest + 1)) != std::string::npos) << m.errors;
        // A negative size is already refused by the check of the settings alone.
        t.ancillary_bytes = -1;
        EXPECT_EQ(quavrel_settings_check(&t), QUAVREL_ERROR_SETTING);
        EXPECT_EQ(quavrel_encoder_create(&t, &error), nullptr);
        EXPECT_EQ(error, QUAVREL_ERROR_SETTING);

        // Right at the limit the stream still has to be sound: the full number of frames, no
        // errors in libmad, and accepted by mpg123.
        t.ancillary_bytes = largest;
        const auto in = test_pcm(t.input_channels, 0.5, t.sample_rate);
        const Bytes tight = encode(t, in, {1152});
        qtest::TempDir dir;
        qtest::write_file(dir.file("t.mp2"), std::string(tight.begin(), tight.end()));
        const qtest::MadCheck mad = qtest::check_mad(dir.file("t.mp2"));
        EXPECT_EQ(mad.errors, 0) << mad.first_error;
        EXPECT_EQ(static_cast<size_t>(mad.frames), qtest::stream_frames(in.size() / t.input_channels));
        EXPECT_TRUE(qtest::decode_mpg123(dir.file("t.mp2")).ok);
    }
}

namespace {

// RMS of channel `ch` of interleaved 16-bit PCM over sample frames [from, to).
double rms_of(const std::vector<int16_t>& pcm, int channels, int ch, size_t from, size_t to) {
    // The mean is taken over the samples actually found, so a decoded signal shorter than `to`
    // does not pull the level down. An empty range gives 0 instead of dividing by zero.
    double sum = 0;
    size_t n = 0;
    for (size_t i = from; i < to && i * channels + ch < pcm.size(); ++i, ++n) {
        const double v = pcm[i * channels + ch];
        sum += v * v;
    }
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

}  // namespace

// Another input rate is resampled in the library: the stream has the
// stream's rate and the input's duration, whatever the split of the calls
// and the threads, and frames come out as the input goes in.
TEST(Api, InputRateIsResampledInAnySplit) {
    const std::vector<std::vector<qtest::Tone>> chord = {{{440, 0.3}, {1250, 0.2}}, {{660, 0.3}, {3100, 0.1}}};
    const auto pcm = qtest::tones(chord, 2, 96000, 3.0);
    auto s = settings([](quavrel_settings& s) {
        s.sample_rate = 48000;
        // Input and stream rate differ by a factor of two, so 288000 sample frames go in and
        // 144000 are coded.
        s.input_sample_rate = 96000;
    });
    const Bytes whole = encode(s, pcm, {pcm.size() / 2});
    // The sizes 1 and 1151 leave the resampler with partial steps to carry over between calls.
    EXPECT_EQ(encode(s, pcm, {1, 1151, 4097, 10000}), whole);
    s.threads = 4;
    EXPECT_EQ(encode(s, pcm, {777, 5000}), whole);
    // 3 s at 48 kHz and the delay: 126 frames of 576 bytes.
    EXPECT_EQ(whole.size(), qtest::stream_frames(144000) * 576u);

    // The same music handed in at the stream's rate sounds the same.
    qtest::TempDir dir;
    qtest::write_file(dir.file("r.mp2"), std::string(whole.begin(), whole.end()));
    const qtest::Decoded d = qtest::decode_mpg123(dir.file("r.mp2"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rate, 48000);
    // Made directly at 48 kHz. The sines start at phase 0 in both versions, so the same moments
    // have the same values, and a delay added by the resampling would lower the ratio. snr_db
    // takes off the encoder's 481 samples by default.
    const auto at48 = qtest::tones(chord, 2, 48000, 3.0);
    for (int ch = 0; ch < 2; ++ch) EXPECT_GT(qtest::snr_db(at48, d.pcm, 2, ch), 20.0);
}

// Three to eight channels are mixed down in the library, in WAV order.
TEST(Api, MoreThanTwoChannelsAreMixedDown) {
    const auto stereo = test_pcm(2, 1.0);
    const size_t frames = stereo.size() / 2;
    for (int channels = 3; channels <= 8; ++channels) {
        SCOPED_TRACE(channels);
        // The front pair carries the music, a channel past it a loud tone.
        std::vector<int16_t> many(frames * channels, 0);
        // Only the first two values of each sample frame are written and the others stay 0, so the
        // gain measured further down is that of the front pair alone.
        for (size_t i = 0; i < frames; ++i) {
            many[i * channels] = stereo[2 * i];
            many[i * channels + 1] = stereo[2 * i + 1];
        }
        auto s = settings([](quavrel_settings& s) { s.mode = QUAVREL_MODE_STEREO; });
        s.input_channels = channels;
        const Bytes mixed = encode(s, many, {1000});
        ASSERT_FALSE(mixed.empty());
        qtest::TempDir dir;
        qtest::write_file(dir.file("m.mp2"), std::string(mixed.begin(), mixed.end()));
        const qtest::Decoded d = qtest::decode_mpg123(dir.file("m.mp2"));
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.channels, 2);
        // The fronts at full level before the scaling that keeps a full mix in range.
        const double gain = rms_of(d.pcm, 2, 0, 4096, frames - 4096) / rms_of(stereo, 2, 0, 4096, frames - 4096);
        const double h = std::sqrt(0.5);
        // Indexed by the channel count; 0 to 2 are not used. Each sum holds the weights that can
        // add up in one output channel, so a full mix stays in range: 1 / 1.707 = 0.586 for three
        // channels, 1 / 2.414 = 0.414 for six, 1 / 3.121 = 0.320 for eight.
        const double expected[9] = {0, 0, 0, 1 / (1 + h), 1 / (1 + h), 1 / (1 + 2 * h), 1 / (1 + 2 * h),
                                    1 / (1 + 2 * h + 0.5), 1 / (1 + 3 * h)};
        EXPECT_NEAR(gain, expected[channels], 0.03);
    }
    auto s = settings();
    s.input_channels = 6;
    // From six channels down to one, so the mix to a pair and the step to a single channel are
    // both passed through.
    s.mode = QUAVREL_MODE_MONO;
    std::vector<int16_t> six(6 * 1152 * 3, 100);
    // How many of the frames are padded is left open, so the size is checked as a range.
    const size_t bytes = encode(s, six, {500}).size();
    // Four frames of 192 kbps at 44.1 kHz (three of samples, one of the delay).
    EXPECT_TRUE(bytes >= 4 * 626 && bytes <= 4 * 627) << bytes;
}
