// Quantization of the subband samples into the codes of their allocation.
#pragma once

#include <cstdint>

#include "format/frame_header.h"

namespace quavrel {

// What each three slots in a row send of a channel's subband: one grouped
// codeword (the first code the lowest digit), or three codewords side by side.
using TripleValues = uint64_t[MAX_CHANNELS][PARTS][SCALE_BLOCK / 3][SBLIMIT];

// Quantizes the samples of every allocated channel and subband into their
// codes, or with `values` into their triples' values (those triple_values
// gives) instead, `subband` then being scratch.
void quantize_samples(const ScaleIndices& scalar, const SubbandSamples& sb_sample,
                      const JointScale& j_scale, const JointSamples& j_sample,
                      const ChannelBands& bit_alloc, QuantizedSamples& subband,
                      const FrameInfo& frame_info, const Messages& messages,
                      TripleValues* values = nullptr);
// The triple values of every allocated channel and subband from its codes.
void triple_values(const QuantizedSamples& subband, const ChannelBands& bit_alloc, const FrameInfo& frame_info,
                   TripleValues& values);
}  // namespace quavrel
