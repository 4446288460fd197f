// A thin C++ layer over the C interface of quavrel.h: an owning encoder
// handle, std::span buffers and exceptions carrying the error codes.
// It needs C++20 (std::span); quavrel.h alone serves C and older C++.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "quavrel.hpp needs C++20 (std::span); include quavrel/quavrel.h from C or older C++"
#endif

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quavrel/quavrel.h"

namespace quavrel {

class Error : public std::runtime_error {
public:
    Error(int code, const std::string& detail)
        : std::runtime_error(detail.empty() ? std::string(quavrel_strerror(code)) : detail), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// The settings record with the programs' defaults.
inline quavrel_settings default_settings() {
    quavrel_settings s;
    quavrel_settings_init(&s);
    return s;
}

class Encoder {
public:
    explicit Encoder(const quavrel_settings& settings)
        : channels_(settings.input_channels > 0 ? static_cast<size_t>(settings.input_channels) : 1),
          writes_(settings.write != nullptr) {
        int error = QUAVREL_OK;
        encoder_ = quavrel_encoder_create(&settings, &error);
        if (!encoder_) throw Error(error, {});
    }
    ~Encoder() { quavrel_encoder_destroy(encoder_); }
    Encoder(Encoder&& other) noexcept
        : encoder_(std::exchange(other.encoder_, nullptr)), channels_(other.channels_), writes_(other.writes_) {}
    Encoder& operator=(Encoder&& other) noexcept {
        std::swap(encoder_, other.encoder_);
        std::swap(channels_, other.channels_);
        std::swap(writes_, other.writes_);
        return *this;
    }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Encodes interleaved samples and appends the bytes of the frames they
    // complete to `out` (with a write callback in the settings, `out` stays
    // as it is). Returns the number of bytes produced. A span that does not
    // hold whole sample frames (a multiple of the input channels) throws
    // before anything is consumed.
    size_t encode(std::span<const int16_t> pcm, std::vector<uint8_t>& out) {
        return run(out, frames_of(pcm.size()), [&](uint8_t* o, size_t room) {
            return quavrel_encode_s16(encoder_, pcm.data(), frames_of(pcm.size()), o, room);
        });
    }
    size_t encode(std::span<const int32_t> pcm, std::vector<uint8_t>& out) {
        return run(out, frames_of(pcm.size()), [&](uint8_t* o, size_t room) {
            return quavrel_encode_s32(encoder_, pcm.data(), frames_of(pcm.size()), o, room);
        });
    }
    size_t encode(std::span<const float> pcm, std::vector<uint8_t>& out) {
        return run(out, frames_of(pcm.size()), [&](uint8_t* o, size_t room) {
            return quavrel_encode_float(encoder_, pcm.data(), frames_of(pcm.size()), o, room);
        });
    }
    // Codes what is held, and the frames the encoder's delay takes, and ends
    // the stream.
    size_t finish(std::vector<uint8_t>& out) {
        return run(out, 0, [&](uint8_t* o, size_t room) { return quavrel_encoder_finish(encoder_, o, room); });
    }
    // Gets out every frame whose samples are all in (with threads, those
    // held), without ending the stream or changing its bytes.
    size_t flush(std::vector<uint8_t>& out) {
        return run(out, 0, [&](uint8_t* o, size_t room) { return quavrel_encoder_flush(encoder_, o, room); });
    }
    // The frames of the latest call, in the order of their bytes.
    std::span<const quavrel_frame_info> frames() const {
        size_t n = 0;
        const quavrel_frame_info* f = quavrel_encoder_frames(encoder_, &n);
        return {f, n};
    }
    // Samples per frame, the delay, and after finish the padding at the end.
    quavrel_timing timing() const {
        quavrel_timing t{};
        quavrel_encoder_timing(encoder_, &t);
        return t;
    }

    // The frame coded last; throws before the first frame.
    quavrel_frame_info last_frame() const {
        quavrel_frame_info info{};
        if (const int r = quavrel_encoder_last_frame(encoder_, &info)) throw Error(r, "no frame coded yet");
        return info;
    }
    quavrel_encoder* get() const { return encoder_; }

private:
    size_t frames_of(size_t values) const {
        if (values % channels_ != 0)
            throw Error(QUAVREL_ERROR_ARGUMENT, "interleaved samples not a multiple of the input channels");
        return values / channels_;
    }

    template <class Call>
    size_t run(std::vector<uint8_t>& out, size_t frames, Call call) {
        if (writes_) {
            const int64_t n = call(nullptr, 0);
            if (n < 0) throw Error(static_cast<int>(n), quavrel_encoder_error_message(encoder_));
            return static_cast<size_t>(n);
        }
        const size_t before = out.size();
        out.resize(before + quavrel_encoder_max_bytes(encoder_, frames));
        const int64_t n = call(out.data() + before, out.size() - before);
        if (n < 0) {
            out.resize(before);
            throw Error(static_cast<int>(n), quavrel_encoder_error_message(encoder_));
        }
        out.resize(before + static_cast<size_t>(n));
        return static_cast<size_t>(n);
    }

    quavrel_encoder* encoder_ = nullptr;
    size_t channels_ = 2;
    bool writes_ = false;
};

}  // namespace quavrel
