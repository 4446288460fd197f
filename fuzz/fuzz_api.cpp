// The public interface under random settings and random call sequences: PCM
// in chunks of any size, 16-bit and float entries, small buffers, finish and
// calls after it. Whatever the input, the encoder either refuses with a code
// or produces whole frames within the bound it announced.
#include <cstdint>
#include <cstring>
#include <vector>

#include "quavrel/quavrel.h"

namespace {

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    bool empty() const { return p_ >= end_; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// Whole Layer II frames, back to back: every header syncs and its length fits.
void check_frames(const uint8_t* out, size_t n) {
    static const int kbps[2][15] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                                    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}};
    static const int hz[2][3] = {{22050, 24000, 16000}, {44100, 48000, 32000}};
    size_t at = 0;
    while (at < n) {
        if (n - at < 4 || out[at] != 0xFF || (out[at + 1] & 0xF6) != 0xF4) __builtin_trap();
        const int id = (out[at + 1] >> 3) & 1;
        const int index = out[at + 2] >> 4, rate = (out[at + 2] >> 2) & 3, padding = (out[at + 2] >> 1) & 1;
        if (index == 0 || index == 15 || rate == 3) __builtin_trap();
        const size_t length = 144 * 1000 * static_cast<size_t>(kbps[id][index]) / hz[id][rate] + padding;
        if (at + length > n) __builtin_trap();
        at += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    static const int32_t kRates[] = {44100, 48000, 32000, 22050, 24000, 16000, 8000, 0};
    static const int32_t kBitrates[] = {0, 8, 32, 48, 64, 96, 128, 160, 192, 224, 256, 320, 384, 40, 7, -1};
    quavrel_settings s;
    quavrel_settings_init(&s);
    s.sample_rate = kRates[in.byte() % 8];
    const uint8_t a = in.byte(), b = in.byte(), c = in.byte();
    s.input_channels = 1 + (a & 1) + ((a >> 7) & 1) * 5;  // 1, 2, sometimes 6 or 7
    s.mode = (a >> 1) & 3;
    s.downmix = (a >> 3) & 1;
    s.vbr = (a >> 4) & 1;
    s.model = (a >> 5) & 3;  // 3 is no model
    s.bitrate = kBitrates[b & 15];
    s.vbr_level = static_cast<int8_t>(in.byte()) / 8;
    s.quick_interval = (b >> 4) & 7;
    s.emphasis = c & 3;
    s.copyright = (c >> 2) & 1;
    s.original = (c >> 3) & 1;
    s.error_protection = (c >> 4) & 1;
    s.padding = (c >> 5) & 1;
    static const int32_t kAncillary[] = {0, 0, 3, 200};  // 200 is refused at low bitrates
    s.ancillary_bytes = kAncillary[c >> 6];
    static const int32_t kInputRates[] = {0, 96000, 11025, 44100};  // 0 and 44100 mostly as they are
    const uint8_t d = in.byte();
    s.input_sample_rate = kInputRates[d & 3];
    // DAB mode now and then (refused at the other rates, with VBR, emphasis
    // or ancillary data); 196 bytes of PAD are refused at low bitrates.
    static const int32_t kPad[] = {0, 6, 58, 196};
    s.dab = (d >> 2) & 1;
    if (s.dab) s.dab_pad_bytes = kPad[(d >> 3) & 3];

    int error = 0;
    quavrel_encoder* e = quavrel_encoder_create(&s, &error);
    if (!e) {
        if (error >= 0) __builtin_trap();
        return 0;
    }
    const int channels = s.input_channels;
    std::vector<uint8_t> out;
    bool finished = false;
    while (!in.empty()) {
        const uint8_t op = in.byte();
        const size_t frames = op & 0x80 ? in.word() % 5000 : op & 0x3F;
        std::vector<int16_t> s16(frames * channels);
        std::vector<float> f32(frames * channels);
        std::vector<int32_t> s32(frames * channels);
        for (size_t i = 0; i < s16.size(); ++i) {
            s16[i] = static_cast<int16_t>(in.word());
            f32[i] = s16[i] / 32768.0f * ((op & 0x20) ? 1.5f : 1.0f);
            s32[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(s16[i])) << 16 | (op & 0x20 ? i * 977 % 65536 : 0));
        }
        const size_t bound = quavrel_encoder_max_bytes(e, (op & 0x40) == 0x40 && frames == 0 ? 0 : frames);
        // Now and then a buffer that is too small.
        const size_t room = (op & 0x18) == 0x18 ? bound / 2 : bound;
        out.assign(room + 1, 0);
        int64_t r;
        if (frames == 0 && (op & 0x40)) {
            r = quavrel_encoder_finish(e, out.data(), room);
            if (r >= 0) finished = true;
        } else if (frames == 0 && (op & 0x04)) {
            r = quavrel_encoder_flush(e, out.data(), room);
        } else if (op & 0x08) {
            r = (op & 0x04) ? quavrel_encode_s32(e, s32.data(), frames, out.data(), room)
                            : quavrel_encode_float(e, f32.data(), frames, out.data(), room);
        } else {
            r = quavrel_encode_s16(e, s16.data(), frames, out.data(), room);
        }
        if (r >= 0) {
            if (static_cast<size_t>(r) > room) __builtin_trap();
            check_frames(out.data(), static_cast<size_t>(r));
        } else if (r == QUAVREL_ERROR_FINISHED) {
            if (!finished) __builtin_trap();
        } else if (r != QUAVREL_ERROR_BUFFER_TOO_SMALL) {
            __builtin_trap();  // no other failure with valid settings and arguments
        }
    }
    quavrel_encoder_destroy(e);
    return 0;
}
