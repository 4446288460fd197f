// The coding decisions of -x: the same stream syntax and bitrate, spent so
// that it sounds better. Without -x none of this runs and every byte is as
// the plain decisions of encode.h make it.
#pragma once

#include "format/common.h"

namespace quavrel {

class FrameBudget;

// What intensity coding (the subbands from the joint-stereo bound up, where
// both channels share the samples of (L+R)/2) would give each channel.
struct IntensityCoding {
    // Per channel, part and subband: the scale factor index that gives the
    // decoded part, the shared samples normalised by j_scale times this
    // factor, the channel's own energy.
    ScaleIndices scale;
    // Per channel and subband: the squared error of that rebuilt signal,
    // relative to the channel's energy.
    double error[MAX_CHANNELS][SBLIMIT];
};

// Fills `ic` for every subband below sblimit of a two-channel frame; `scalar`
// (the channels' own indices) stands in for the scale of a part whose shared
// samples are silent.
void intensity_coding(const SubbandSamples& sb_sample, const JointSamples& j_sample, const JointScale& j_scale,
                      const ScaleIndices& scalar, int sblimit, IntensityCoding& ic);

// Scale factors and selection information of the intensity-coded subbands
// (from joint_bound up): the indices of `intensity`, one scale factor sent
// for several parts only when their indices are equal. The decoder scales the
// shared samples by them, so a factor merged with a louder part's would make
// the quieter part louder.
void intensity_pattern(const ScaleIndices& intensity, ScaleIndices& scalar, ChannelBands& scfsi,
                       const FrameInfo& frame_info);

// The greedy allocation of a_bit_allocation, with one change to the order in
// which entries are served: an empty subband counts 10 dB below its MNR (at
// the MPEG-1 sampling rates). It looks at this frame alone, so frames can be
// allocated in any order (on any thread).
void improved_a_bit_allocation(const BandValues& smr, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                               int* budget, FrameInfo& frame_info);

// main_bit_allocation for -x. In joint-stereo streams the frame is coded in
// stereo or with bound 16, 12 or 8 (never 4), whichever allocation leaves the
// least estimated noise-to-mask ratio, quantization and intensity error
// together; the intensity-coded subbands get intensity_pattern. `scalar` and
// `scfsi` come from transmission_pattern and are rewritten for the bound.
// In VBR mode `frame_budget` gives the budget of each bitrate tried (it is
// not used otherwise).
void improved_bit_allocation(const BandValues& ltmin, const IntensityCoding& ic, ScaleIndices& scalar,
                             ChannelBands& scfsi, ChannelBands& bit_alloc, int* budget, FrameInfo& frame_info,
                             const EncoderOptions& options, FrameBudget* frame_budget);

// After the allocation, budget-neutral (the selection information stays):
// - below the bound each transmitted scale factor is lowered one step when
//   that makes the squared error of its quantized samples smaller, and the
//   samples are clipped to it;
// - from the bound up each channel's scale factors are set so that the
//   decoded parts, the quantized shared samples times the factor, have the
//   channel's energy.
void refine_scale_factors(SubbandSamples& sb_sample, const JointSamples& j_sample, const JointScale& j_scale,
                          ScaleIndices& scalar, const ChannelBands& scfsi, const ChannelBands& bit_alloc,
                          const FrameInfo& frame_info);

}  // namespace quavrel
