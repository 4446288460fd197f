// The rules and parameters of the improved (-x) decisions: how much an empty
// subband weighs, which SMRs the allocation serves, how much an intensity
// error weighs against a quantization error.
#pragma once

#include "format/frame_header.h"

namespace quavrel {

// The hole penalty of allocate_with_holes for the stream: 14 dB with
// model 1 (10 dB at 32 kHz and above 96 kbps per channel), 22 dB with model
// 2, none at the low sampling frequencies.
double hole_penalty(const FrameInfo& frame_info, int psy_model);

// The SMRs the -x allocation serves: the model's, raised in the lowest
// subbands; at up to 64 kbps per channel (MPEG-1, not VBR) each by 10 log10
// of its width in critical bands where that is positive, else the two lowest
// by 6 dB.
void served_smr(const BandValues& model_smr, const FrameInfo& frame_info, const EncoderOptions& options,
                BandValues& smr);

// How much an intensity error weighs against a quantization error of the same
// energy in the joint-stereo choice: 0.1 at 56 and 64 kbps per channel
// (MPEG-1, not VBR), else 0.25.
double intensity_weight(const FrameInfo& frame_info, const EncoderOptions& options);

}  // namespace quavrel
