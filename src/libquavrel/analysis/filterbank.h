// 32-band polyphase analysis filterbank: circular input queue per channel, a
// window step forming 64 partial sums, and a folded 16 x 32 cosine matrix.
#pragma once

#include <array>
#include <cstdint>

#include "format/frame_header.h"

namespace quavrel {

// The 512 analysis window coefficients, C[0..511].
extern const std::array<double, 512> analysis_window;

class Filterbank {
public:
    Filterbank();

    // Takes the next 32 samples at `cursor` (advancing it by 32) into the
    // channel's queue and writes the 64 partial sums.
    void window_samples(const Sample** cursor, double partial_sums[64], int channel);
    // 32 subband samples (index 0 = lowest band) from 64 partial sums.
    void filter_sums(const double partial_sums[64], double subband_samples[32]) const;
    // The subband samples of `count` consecutive blocks of 32 samples of the
    // channel, out[n] those of block n: window_samples then filter_sums
    // for each block, with the same bits.
    void analyse(const Sample* samples, int count, double (*out)[32], int channel);
    // Takes `count` samples (a multiple of 32) into the channel's queue, as
    // window_samples does, without the sums.
    void feed(const Sample* samples, int count, int channel);
    // Empty queues, as at the start of the stream.
    void reset();

private:
    // Each queue is stored twice over (x[i] == x[i + 512]) so the window step
    // reads every run of 64 partial-sum inputs without wrapping.
    alignas(32) double x_[2][1024] = {};
    int off_[2] = {0, 0};
    alignas(32) double mt_[32][16];  // cosine matrix, transposed: mt_[k][i] = m[i][k]
};

}  // namespace quavrel
