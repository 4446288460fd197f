// The public interface: how the input is split and given does not change a
// byte, settings are checked with their own codes, failures are sticky, and
// encoders are independent of each other.
#include <gtest/gtest.h>

#include <cmath>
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
    int error = 0;
    quavrel_encoder* e = quavrel_encoder_create(&s, &error);
    EXPECT_NE(e, nullptr) << quavrel_strerror(error);
    if (!e) return {};
    const size_t channels = static_cast<size_t>(s.input_channels);
    const size_t frames = pcm.size() / channels;
    Bytes out;
    size_t done = 0;
    for (size_t k = 0; done < frames; ++k) {
        const size_t n = std::min(splits[k % splits.size()], frames - done);
        Bytes buf(quavrel_encoder_max_bytes(e, n));
        int64_t r;
        if constexpr (std::is_same_v<T, float>)
            r = quavrel_encode_float(e, pcm.data() + done * channels, n, buf.data(), buf.size());
        else
            r = quavrel_encode_s16(e, pcm.data() + done * channels, n, buf.data(), buf.size());
        EXPECT_GE(r, 0) << quavrel_strerror(static_cast<int>(r));
        if (r < 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + r);
        done += n;
    }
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
    const size_t at = pcm.size() / 3 / channels * channels;
    for (size_t i = 0; i < burst.size() && at + i < pcm.size(); ++i) pcm[at + i] = burst[i];
    return pcm;
}

void joint_model1(quavrel_settings&) {}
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
void lsf_fast_quick(quavrel_settings& s) {
    s.sample_rate = 22050;
    s.quick_interval = 4;
}

}  // namespace

TEST(Api, AnySplitOfTheInputGivesTheSameBytes) {
    std::mt19937 rng(11);
    std::vector<size_t> random;
    for (int i = 0; i < 50; ++i) random.push_back(rng() % 3000);
    random.push_back(1);
    const std::vector<std::vector<size_t>> splits = {{1}, {7}, {1151}, {1152}, {1153}, {4096}, random};
    for (auto adjust : {joint_model1, mono_from_two_48k, vbr_model2_crc, lsf_fast_quick}) {
        const quavrel_settings s = settings(adjust);
        const auto pcm = test_pcm(2, 1.3, s.sample_rate);
        const Bytes whole = encode(s, pcm, {pcm.size()});
        ASSERT_GT(whole.size(), 1000u);
        for (const auto& split : splits) EXPECT_EQ(encode(s, pcm, split), whole) << "split " << split[0];
    }
}

TEST(Api, FloatsOfSixteenBitValuesGiveTheSameBytes) {
    for (auto adjust : {joint_model1, mono_from_two_48k, vbr_model2_crc, lsf_fast_quick}) {
        const quavrel_settings s = settings(adjust);
        auto pcm = test_pcm(2, 1.0, s.sample_rate);
        pcm[10] = -32768;
        pcm[11] = 32767;
        std::vector<float> f(pcm.size());
        for (size_t i = 0; i < pcm.size(); ++i) f[i] = pcm[i] / 32768.0f;
        EXPECT_EQ(encode(s, f, {999}), encode(s, pcm, {999}));
    }
}

// Two channels into a single-channel stream: the mean rounded toward zero,
// as a pre-mixed single channel would give.
TEST(Api, MixingDownHalvesTowardZero) {
    std::vector<int16_t> pairs = {32767, 32767, -32768, -32768, -1, 0, 0, -1, 3, 0, -3, 0, 1, 1, -5, 2};
    const auto music = test_pcm(2, 0.5);
    pairs.insert(pairs.end(), music.begin(), music.end());
    std::vector<int16_t> mixed;
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) mixed.push_back(static_cast<int16_t>((pairs[i] + pairs[i + 1]) / 2));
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
        fine[i] = static_cast<float>(0.3 * std::sin(0.01 * static_cast<double>(i)) + 1.0 / 65536.0);
        coarse[i] = std::round(fine[i] * 32768.0f) / 32768.0f;
    }
    EXPECT_NE(encode(s, fine, {1152}), encode(s, coarse, {1152}));
    std::vector<float> loud(fine.size(), 7.0f), full(fine.size(), 1.0f), odd(fine.size(), NAN), zero(fine.size(), 0.0f);
    EXPECT_EQ(encode(s, loud, {1152}), encode(s, full, {1152}));
    EXPECT_EQ(encode(s, odd, {1152}), encode(s, zero, {1152}));
}

TEST(Api, BadSettingsAreRefusedWithTheirCodes) {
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
        {"unknown record size", [](quavrel_settings& s) { s.size = 8; }, QUAVREL_ERROR_ARGUMENT},
    };
    for (const Case& c : cases) {
        quavrel_settings s = settings(c.adjust);
        qtest::CapturedMessages m;
        s.message = &qtest::CapturedMessages::receive;
        s.message_data = &m;
        EXPECT_EQ(quavrel_settings_check(&s), c.code) << c.what;
        int error = 0;
        EXPECT_EQ(quavrel_encoder_create(&s, &error), nullptr) << c.what;
        EXPECT_EQ(error, c.code) << c.what;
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
    const std::string path = dir.path();
    s.table_directory = path.c_str();
    int error = 0;
    EXPECT_EQ(quavrel_encoder_create(&s, &error), nullptr);
    EXPECT_EQ(error, QUAVREL_ERROR_TABLE_MISSING);
    EXPECT_EQ(m.warnings, "OpenTable: could not find " + path + "/alloc_1\n");
    EXPECT_EQ(m.errors, "Please check bit allocation table alloc_1\n");

    qtest::write_file(dir.file("alloc_1"), "30\n0 0 0 4 0 x\n");
    m.errors.clear();
    EXPECT_EQ(quavrel_encoder_create(&s, &error), nullptr);
    EXPECT_EQ(error, QUAVREL_ERROR_TABLE_MALFORMED);
    EXPECT_EQ(m.errors, "Table alloc_1, line 2: expected subband, code, steps, bits, group, quant\n");
}

TEST(Api, BuiltInTablesAndTableFilesGiveTheSameBytes) {
    for (auto adjust : {joint_model1, vbr_model2_crc, lsf_fast_quick}) {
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
        if (++k.calls == 3) return -1;
        k.bytes.insert(k.bytes.end(), b, b + n);
        return 0;
    };
    s.write_data = &sink;
    quavrel_encoder* e = quavrel_encoder_create(&s, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(quavrel_encode_s16(e, pcm.data(), 1152 * 2, nullptr, 0), int64_t{2 * 627 - 1});
    EXPECT_EQ(quavrel_encode_s16(e, pcm.data(), 1152, nullptr, 0), QUAVREL_ERROR_WRITE);
    EXPECT_EQ(quavrel_encoder_error(e), QUAVREL_ERROR_WRITE);
    EXPECT_STRNE(quavrel_encoder_error_message(e), "");
    EXPECT_EQ(quavrel_encode_s16(e, pcm.data(), 1152, nullptr, 0), QUAVREL_ERROR_FAILED);
    EXPECT_EQ(quavrel_encoder_finish(e, nullptr, 0), QUAVREL_ERROR_FAILED);
    EXPECT_EQ(sink.calls, 3);
    quavrel_encoder_destroy(e);

    // A buffer too small consumes nothing and leaves the encoder usable.
    quavrel_settings plain = settings();
    e = quavrel_encoder_create(&plain, nullptr);
    ASSERT_NE(e, nullptr);
    Bytes buf(quavrel_encoder_max_bytes(e, 3000));
    EXPECT_EQ(quavrel_encode_s16(e, pcm.data(), 3000, buf.data(), 100), QUAVREL_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(quavrel_encode_s16(e, pcm.data(), 100, buf.data(), 0), 0);  // completes no frame: needs no room
    EXPECT_EQ(quavrel_encode_s16(e, pcm.data(), 100, nullptr, 10), QUAVREL_ERROR_ARGUMENT);
    EXPECT_EQ(quavrel_encoder_error(e), QUAVREL_OK);
    EXPECT_EQ(quavrel_encode_s16(e, pcm.data() + 200, 2900, buf.data(), buf.size()), int64_t{626 + 627});
    EXPECT_GT(quavrel_encoder_finish(e, buf.data(), buf.size()), 0);
    EXPECT_EQ(quavrel_encode_s16(e, pcm.data(), 10, buf.data(), buf.size()), QUAVREL_ERROR_FINISHED);
    EXPECT_EQ(quavrel_encoder_finish(e, buf.data(), buf.size()), QUAVREL_ERROR_FINISHED);
    quavrel_encoder_destroy(e);
    EXPECT_EQ(quavrel_encode_s16(nullptr, pcm.data(), 1, nullptr, 0), QUAVREL_ERROR_ARGUMENT);
}

// A frame comes out as soon as its last sample is in, one write per frame,
// and its information can be read right then.
TEST(Api, FramesComeOutAsSoonAsTheyAreCoded) {
    struct Sink {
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
    EXPECT_EQ(quavrel_encoder_last_frame(sink.e, &info), QUAVREL_ERROR_ARGUMENT);
    const auto pcm = test_pcm(2, 2.0);
    for (size_t done = 0; done + 1152 <= pcm.size() / 2; done += 1152) {
        const size_t before = sink.frames.size();
        EXPECT_EQ(quavrel_encode_s16(sink.e, pcm.data() + 2 * done, 1151, nullptr, 0), 0);
        EXPECT_EQ(sink.frames.size(), before);
        EXPECT_GT(quavrel_encode_s16(sink.e, pcm.data() + 2 * done + 2 * 1151, 1, nullptr, 0), 0);
        ASSERT_EQ(sink.frames.size(), before + 1);
        EXPECT_EQ(sink.frames.back().number, before + 1);
    }
    bool varied = false, joint = false;
    for (const auto& f : sink.frames) {
        EXPECT_GE(f.bitrate_index, 10);
        EXPECT_EQ(f.padding, 0);
        varied |= f.bitrate_index != sink.frames[0].bitrate_index;
        joint |= f.mode == QUAVREL_MODE_JOINT_STEREO && f.bound < 30;
    }
    EXPECT_TRUE(varied);
    EXPECT_TRUE(joint);
    quavrel_encoder_destroy(sink.e);
}

TEST(Api, EncodersInThreadsAreIndependent) {
    const auto pcm = test_pcm(2, 1.5);
    const std::vector<quavrel_settings> all = {settings(joint_model1), settings(mono_from_two_48k),
                                               settings(vbr_model2_crc), settings(lsf_fast_quick)};
    std::vector<Bytes> alone;
    for (const auto& s : all) alone.push_back(encode(s, pcm, {777}));
    std::vector<Bytes> together(all.size() * 2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < together.size(); ++i)
        threads.emplace_back([&, i] { together[i] = encode(all[i % all.size()], pcm, {333 + i}); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < together.size(); ++i) EXPECT_EQ(together[i], alone[i % all.size()]) << i;
}

TEST(Api, CppLayer) {
    const auto pcm = test_pcm(2, 1.0);
    quavrel::Encoder enc(quavrel::default_settings());
    Bytes out;
    size_t n = enc.encode(std::span<const int16_t>(pcm).first(1000), out);
    n += enc.encode(std::span<const int16_t>(pcm).subspan(1000), out);
    n += enc.finish(out);
    EXPECT_EQ(n, out.size());
    EXPECT_EQ(out, encode(settings(), pcm, {1000, 1u << 30}));
    EXPECT_GT(enc.last_frame().number, 30u);
    // The span's values are counted in frames of all the input channels.
    auto six = settings();
    six.input_channels = 6;
    const std::vector<int16_t> pcm6(6 * 5000, 1000);
    quavrel::Encoder enc6(six);
    Bytes out6;
    enc6.encode(std::span<const int16_t>(pcm6), out6);
    enc6.finish(out6);
    EXPECT_EQ(out6, encode(six, pcm6, {5000}));
    try {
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
        {"improved, joint 128", [](quavrel_settings& s) {
             s.improved = 1;
             s.bitrate = 128;
         }},
        {"improved VBR", [](quavrel_settings& s) {
             s.improved = 1;
             s.vbr = 1;
         }},
    };
    const auto music = test_pcm(2, 3.2);  // 122 frames
    const std::vector<size_t> lengths = {1, 1000, 1152, 3 * 1152, 16 * 1152, 17 * 1152 + 5, 39 * 1152, music.size() / 2};
    for (const Mode& m : modes) {
        for (size_t frames : lengths) {
            const std::vector<int16_t> pcm(music.begin(), music.begin() + static_cast<long>(2 * frames));
            quavrel_settings one = settings(m.adjust);
            const Bytes alone = encode(one, pcm, {frames});
            for (int threads : {2, 8}) {
                quavrel_settings many = one;
                many.threads = threads;
                EXPECT_EQ(encode(many, pcm, {700}), alone) << m.name << ", " << frames << " frames, " << threads << " threads";
            }
        }
    }
}

// 16-bit and float calls may alternate within a frame, with threads too
// (where 16-bit pairs are gathered as they come and split later).
TEST(Api, SixteenBitAndFloatCallsMixWithinFrames) {
    const auto pcm = test_pcm(2, 1.5);
    const quavrel_settings one = settings();
    const Bytes whole = encode(one, pcm, {pcm.size() / 2});
    ASSERT_GT(whole.size(), 1000u);
    for (int threads : {1, 4}) {
        quavrel_settings s = one;
        s.threads = threads;
        int error = 0;
        quavrel_encoder* e = quavrel_encoder_create(&s, &error);
        ASSERT_NE(e, nullptr) << quavrel_strerror(error);
        const size_t frames = pcm.size() / 2, sizes[] = {700, 300, 1500, 1};
        Bytes out;
        for (size_t done = 0, k = 0; done < frames; ++k) {
            const size_t n = std::min(sizes[k % 4], frames - done);
            Bytes buf(quavrel_encoder_max_bytes(e, n));
            int64_t r;
            if (k % 2) {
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
        k.ok &= std::this_thread::get_id() == k.caller;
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
    EXPECT_EQ(sink.expected, (pcm.size() / 2 + 1151) / 1152 + 1);
    quavrel_encoder_destroy(sink.e);

    // Through buffers, the bound covers the frames held by the threads.
    quavrel_settings b = settings();
    b.threads = 3;
    EXPECT_EQ(encode(b, pcm, {5000}), encode(settings(), pcm, {5000}));
    b.threads = 0;  // one per core
    EXPECT_EQ(encode(b, pcm, {1}), encode(settings(), pcm, {1}));
}

namespace {

// RMS of channel `ch` of interleaved 16-bit PCM over sample frames [from, to).
double rms_of(const std::vector<int16_t>& pcm, int channels, int ch, size_t from, size_t to) {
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
        s.input_sample_rate = 96000;
    });
    const Bytes whole = encode(s, pcm, {pcm.size() / 2});
    EXPECT_EQ(encode(s, pcm, {1, 1151, 4097, 10000}), whole);
    s.threads = 4;
    EXPECT_EQ(encode(s, pcm, {777, 5000}), whole);
    // 3 s at 48 kHz: 125 frames of 576 bytes.
    EXPECT_EQ(whole.size(), 125u * 576u);

    // The same music handed in at the stream's rate sounds the same.
    qtest::TempDir dir;
    qtest::write_file(dir.file("r.mp2"), std::string(whole.begin(), whole.end()));
    const qtest::Decoded d = qtest::decode_mpg123(dir.file("r.mp2"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rate, 48000);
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
        const double expected[9] = {0, 0, 0, 1 / (1 + h), 1 / (1 + h), 1 / (1 + 2 * h), 1 / (1 + 2 * h),
                                    1 / (1 + 2 * h + 0.5), 1 / (1 + 3 * h)};
        EXPECT_NEAR(gain, expected[channels], 0.03);
    }
    auto s = settings();
    s.input_channels = 6;
    s.mode = QUAVREL_MODE_MONO;
    std::vector<int16_t> six(6 * 1152 * 3, 100);
    const size_t bytes = encode(s, six, {500}).size();
    EXPECT_TRUE(bytes >= 3 * 626 && bytes <= 3 * 627) << bytes;  // three frames of 192 kbps at 44.1 kHz
}
