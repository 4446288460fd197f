/*
 * Brings interleaved float PCM to the stream's channel count and rate, in chunks of at most kChunk
 * frames. Mixing comes before resampling, so the resampler only handles the output channels; a
 * stage the constructor did not set up is skipped. Calls to process may follow one another, with
 * finish after the last to drain the resampler. The frames passed to take lie in the caller's
 * input or in buffers that are reused, so take must use or copy them before it returns.
 */
#include "input_conversion.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "support/messages.h"
#include "quavrel/quavrel.h"

namespace quavrel {

namespace {

// Speaker positions of the WAV channel order for each channel count.
enum Position { FL, FR, FC, LFE, BL, BR, BC, SL, SR };

const std::vector<Position>& wav_layout(int channels) {
    static const std::vector<Position> layouts[9] = {
        {}, {}, {},
        {FL, FR, FC},
        {FL, FR, BL, BR},
        {FL, FR, FC, BL, BR},
        {FL, FR, FC, LFE, BL, BR},
        {FL, FR, FC, LFE, BC, SL, SR},
        {FL, FR, FC, LFE, BL, BR, SL, SR},
    };
    // The count is not checked, and the entries for 0 to 2 are empty, so downmix_matrix must be
    // given 3 to 8 channels.
    return layouts[channels];
}

}  // namespace

std::vector<double> downmix_matrix(int in_channels, int out_channels) {
    const double h = std::sqrt(0.5);  // -3 dB
    const size_t n = static_cast<size_t>(in_channels);
    std::vector<double> m(2 * n, 0.0);
    const auto& layout = wav_layout(in_channels);
    for (size_t i = 0; i < n; ++i) {
        double l = 0, r = 0;
        switch (layout[i]) {
            case FL: l = 1; break;
            case FR: r = 1; break;
            case FC: l = r = h; break;
            case LFE: break;
            case BL: case SL: l = h; break;
            case BR: case SR: r = h; break;
            // h * h is 0.5: -3 dB as a surround, and -3 dB again for being shared by two sides.
            case BC: l = r = h * h; break;  // split between both surrounds
        }
        m[i] = l;
        m[n + i] = r;
    }
    // The largest sum of magnitudes, so that full-scale inputs in phase stay in range.
    double most = 0;
    for (size_t o = 0; o < 2; ++o) {
        double sum = 0;
        // No coefficient is negative, so a plain sum is the sum of magnitudes. For six channels
        // each side adds up to 1 + 0.707 + 0.707 = 2.414, which scales the fronts to about 0.414
        // and the centre to 0.293. Both rows share one divisor, which keeps the left and right
        // balance.
        for (size_t i = 0; i < n; ++i) sum += m[o * n + i];
        most = std::max(most, sum);
    }
    for (double& c : m) c /= most;
    if (out_channels == 1) {
        std::vector<double> mono(n);
        // The mean of two rows that each sum to at most 1 also sums to at most 1, so mono needs no
        // scaling of its own.
        for (size_t i = 0; i < n; ++i) mono[i] = 0.5 * (m[i] + m[n + i]);
        return mono;
    }
    return m;
}

InputConversion::InputConversion(int in_channels, int out_channels, double in_rate, double out_rate)
    : in_channels_(in_channels), out_channels_(out_channels) {
    // With one or two input channels the samples pass unmixed, and the later steps then rely on
    // in_channels being equal to out_channels.
    if (in_channels > 2) {
        matrix_ = downmix_matrix(in_channels, out_channels);
        mixed_.resize(kChunk * static_cast<size_t>(out_channels));
    }
    if (in_rate != out_rate) {
        soxr_error_t err = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        soxr_ = soxr_create(in_rate, out_rate, static_cast<unsigned>(out_channels), &err, &io, &q, nullptr);
        if (!soxr_ || err)
            throw Failure(QUAVREL_ERROR_SETTING, std::string("the resampler could not be made: ") +
                                                     (err ? err : "unknown reason") + "\n");
        // Room for a chunk's output and what the resampler releases with it.
        out_room_ = static_cast<size_t>(std::ceil(kChunk * out_rate / in_rate)) + 4096;
        // out_room_ counts frames, the vector samples. From 48000 to 44100 Hz a chunk gives 3763.2
        // frames, so the room is 3764 + 4096 = 7860.
        out_.resize(out_room_ * static_cast<size_t>(out_channels));
    }
}

InputConversion::~InputConversion() {
    if (soxr_) soxr_delete(soxr_);
}

void InputConversion::process(const float* in, size_t frames, const Take& take) {
    const size_t ni = static_cast<size_t>(in_channels_), no = static_cast<size_t>(out_channels_);
    while (frames > 0) {
        const size_t n = std::min(frames, kChunk);
        const float* src = in;
        if (!matrix_.empty()) {
            float* dst = mixed_.data();
            for (size_t f = 0; f < n; ++f) {
                const float* v = in + f * ni;
                for (size_t o = 0; o < no; ++o) {
                    double sum = 0;
                    for (size_t i = 0; i < ni; ++i) sum += matrix_[o * ni + i] * static_cast<double>(v[i]);
                    dst[f * no + o] = static_cast<float>(sum);
                }
            }
            src = dst;
        }
        if (soxr_)
            resample(src, n, take);
        else
            take(src, n);
        in += n * ni;
        frames -= n;
    }
}

void InputConversion::resample(const float* in, size_t frames, const Take& take) {
    const size_t no = static_cast<size_t>(out_channels_);
    // Null input: the end, which releases the tail until nothing is left.
    do {
        // Both counts are in frames. The resampler may take less than it was offered, so the loop
        // offers the rest again from where it stopped.
        size_t used = 0, done = 0;
        const soxr_error_t err = soxr_process(soxr_, in, frames, &used, out_.data(), out_room_, &done);
        if (err) throw Failure(QUAVREL_ERROR_INTERNAL, std::string("resampling failed: ") + err + "\n");
        if (done > 0) take(out_.data(), done);
        if (in) {
            if (used == 0 && done == 0) break;  // cannot happen with room for the output; no spinning
            in += used * no;
            frames -= used;
        } else if (done == 0) {
            // While draining, a call that yields no frames is the only sign that the tail is used
            // up.
            break;
        }
    } while (!in || frames > 0);
}

void InputConversion::finish(const Take& take) {
    // Without a resampler nothing is held back between calls, so take is not called here.
    if (soxr_) resample(nullptr, 0, take);
}

}  // namespace quavrel
