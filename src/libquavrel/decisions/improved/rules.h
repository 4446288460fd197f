// The rules and parameters of the improved (-x) decisions: how much an empty
// subband weighs, which SMRs the allocation serves, how much an intensity
// error weighs against a quantization error.
#pragma once

#include "format/frame_header.h"

namespace quavrel {

// The hole penalty of allocate_with_holes for the stream: 14 dB with
// model 1 (10 dB for two channels at 32 kHz and above 96 kbps per channel;
// stereo_hole_penalty amends it),
// 22 dB with model 2 (14 dB for one channel at up to 64 kbps and above 128
// kbps per channel), none at the low sampling frequencies.
double hole_penalty(const FrameInfo& frame_info, int psy_model);

// Whether the frames' -x allocations remember the frame before's
// (hole_memory): two channels at 56 to 80 kbps per channel (MPEG-1, not
// VBR).
// The memory restarts with each chain of frames (DecisionChain).
bool remembers_holes(const FrameInfo& frame_info, const EncoderOptions& options);

// Each leaf's extra hole penalty (channel-major, 2 * SBLIMIT, dB) from the
// codes of the frame before: 3 dB more for a subband it coded, 3 dB less for
// one it left empty.
void hole_memory(const ChannelBands& previous, const FrameInfo& frame_info, double* extra);

// The subbands allocate_with_holes may fill: those below 10.5 kHz in a
// single-channel stream at up to 64 kbps (MPEG-1, not VBR), else all below
// sblimit.
int coded_bands(const FrameInfo& frame_info, const EncoderOptions& options);

// The frame's share of `bands`: in a single-channel stream at up to 80 kbps
// (MPEG-1, not VBR) the subbands above the highest whose samples rise above
// one step of 16-bit PCM hold nothing worth coding and stay empty; else
// `bands`.
int signal_bands(const ScaleIndices& scalar, const FrameInfo& frame_info, const EncoderOptions& options, int bands);

// Whether the frame of a single-channel stream at 96 kbps and up (MPEG-1, not
// VBR) is band-limited: its samples rise above one step of 16-bit PCM in no
// subband above 12 kHz. Such a frame is allocated without hole penalty and
// with the model's SMRs as they are.
bool band_limited(const ScaleIndices& scalar, const FrameInfo& frame_info, const EncoderOptions& options);

// The narrowest joint-stereo choice (mode extension) the -x decision tries: 0
// (bound 4) at 112 kbps in MPEG-1 streams at 44.1 and 48 kHz, else 1 (bound 8).
int narrowest_bound_choice(const FrameInfo& frame_info);

// The SMRs the -x allocation serves: the model's, raised in the lowest
// subbands; at up to 64 kbps per channel (MPEG-1, not VBR) each by 10 log10
// of its width in critical bands where that is positive, else the two lowest
// by 6 dB.
void served_smr(const BandValues& model_smr, const FrameInfo& frame_info, const EncoderOptions& options,
                BandValues& smr);

// Whether the scale factor refinement lowers a factor only where the rebuilt
// samples' energy comes no further from theirs: at up to 48 kbps per channel
// (MPEG-1, not VBR).
bool refinement_keeps_energy(const FrameInfo& frame_info, const EncoderOptions& options);

// How much an intensity error weighs against a quantization error of the same
// energy in the joint-stereo choice: 0.1 at 56 and 64 kbps per channel
// (MPEG-1, not VBR), else 0.25.
double intensity_weight(const FrameInfo& frame_info, const EncoderOptions& options);

}  // namespace quavrel
