// What the PCM handed in may need before coding: more than two channels
// mixed down, and a sampling rate the stream lacks converted to its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

struct soxr;

namespace quavrel {

// The mix of `in_channels` (3 to 8, in WAV order) into `out_channels` (1 or
// 2): out[o] = sum over i of m[o * in_channels + i] * in[i]. Front channels
// at full level, the centre and the surrounds at -3 dB, the LFE left out,
// scaled so that no sum can leave the range of its inputs.
std::vector<double> downmix_matrix(int in_channels, int out_channels);

class InputConversion {
public:
    // Takes `in_channels` interleaved at `in_rate` Hz and gives `out_channels`
    // at `out_rate` Hz. Throws Failure when the resampler cannot be made.
    InputConversion(int in_channels, int out_channels, double in_rate, double out_rate);
    ~InputConversion();
    InputConversion(const InputConversion&) = delete;
    InputConversion& operator=(const InputConversion&) = delete;

    int out_channels() const { return out_channels_; }

    // Receives converted frames in runs.
    using Take = std::function<void(const float* frames, size_t count)>;

    // Converts `frames` interleaved frames of floats (nominal range -1..1).
    // The resampler's own delay is removed: the output starts where the input
    // does. Memory stays bounded whatever the length.
    void process(const float* in, size_t frames, const Take& take);
    // The end of the input: what the resampler still holds, up to where the
    // input ends.
    void finish(const Take& take);

    static constexpr size_t kChunk = 4096;

private:
    void resample(const float* in, size_t frames, const Take& take);

    int in_channels_, out_channels_;
    std::vector<double> matrix_;  // empty: the channels pass as they are
    std::vector<float> mixed_;
    std::vector<float> out_;
    size_t out_room_ = 0;  // frames out_ holds
    soxr* soxr_ = nullptr;  // null: no rate change
};

}  // namespace quavrel
