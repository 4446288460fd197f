// Audio files of every other kind (FLAC, Ogg Vorbis and Opus, MPEG audio,
// W64, RF64, CAF, AU, 8-bit and companded WAV, ...), read through libsndfile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quavrel::app {

class SndfileReader {
public:
    // Opens the regular file `name`. Null when the library does not read it,
    // with its reason in `reason`; also null, with `reason` empty, for what
    // it would only take as headerless, which stays the built-in reader's.
    static std::unique_ptr<SndfileReader> open(const std::string& name, std::string& reason);
    ~SndfileReader();
    SndfileReader(const SndfileReader&) = delete;
    SndfileReader& operator=(const SndfileReader&) = delete;

    int channels() const { return channels_; }
    long rate() const { return rate_; }
    int64_t frames() const { return frames_; }  // sample frames, 0 when not known
    // "FLAC, 24-bit" and the like.
    const std::string& description() const { return description_; }
    // Whether values come as 16-bit integers (sources of 16 bits or fewer,
    // exact) rather than floats (wider integers and floating point, at full
    // precision).
    bool is_s16() const { return s16_; }
    // A bare MPEG audio stream: the library guesses one from little evidence
    // (a long run of zeros will do), so the caller decides whether to believe it.
    bool is_mpeg() const { return mpeg_; }

    // Reads up to `frames` sample frames, interleaved, into the reader's own
    // buffer (s16() or f32(), valid until the next read), in WAV channel order
    // when the file names another; returns the frames read. Fewer only at the
    // end of the input or on a read error (see error()).
    size_t read(size_t frames);
    // Makes the buffers hold at least `values` values.
    void reserve(size_t values);
    const int16_t* s16() const { return s16_buf_.data(); }
    const float* f32() const { return f32_buf_.data(); }
    int16_t* s16() { return s16_buf_.data(); }
    float* f32() { return f32_buf_.data(); }
    // The reason reading stopped early, empty when it did not.
    const std::string& error() const { return error_; }

private:
    SndfileReader() = default;
    struct File;
    std::unique_ptr<File> file_;
    int channels_ = 0;
    long rate_ = 0;
    int64_t frames_ = 0;
    bool s16_ = true;
    bool mpeg_ = false;
    std::string description_;
    std::vector<int> order_;  // file channel of each WAV-order channel; empty = as they are
    std::vector<int16_t> s16_buf_, s16_raw_;
    std::vector<float> f32_buf_, f32_raw_;
    std::string error_;
};

}  // namespace quavrel::app
