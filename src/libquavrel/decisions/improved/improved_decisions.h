// The coding decisions of -x: the same stream syntax and bitrate, spent so
// that it sounds better. Without -x none of this runs and every byte is as
// the plain decisions of encode.h make it.
#pragma once

#include "format/common.h"

namespace quavrel {

class AllocationMemo;
class FrameBudget;

// What intensity coding (the subbands from the joint-stereo bound up, where
// both channels share the samples of shared_signal) would give each channel.
struct IntensityCoding {
    // Per channel, part and subband: the scale factor index that gives the
    // decoded part, the shared samples normalised by j_scale times this
    // factor, the channel's own energy.
    ScaleIndices scale;
    // Per channel and subband: the squared error of that rebuilt signal,
    // relative to the channel's energy.
    double error[MAX_CHANNELS][SBLIMIT];
};

// The shared samples of a two-channel frame for -x, in place of (L+R)/2:
// per subband and part the mix a L + b R (a + b = 1) along the principal
// direction of the two channels, so that a channel much louder than the other
// or a source panned to one side comes through with little of the other
// channel in it; equal channels give (L+R)/2, channels in opposite phase the
// louder one. `j_scale` gets the mix's scale factor indices.
void shared_signal(const SubbandSamples& sb_sample, JointSamples& j_sample, JointScale& j_scale, int sblimit);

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
// which entries are served: an empty subband counts `hole` dB below its MNR
// (hole_bit_allocation). It looks at this frame alone, so frames can be
// allocated in any order (on any thread); `memo` and `slot` only speed it up.
void improved_a_bit_allocation(const BandValues& smr, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                               int* budget, FrameInfo& frame_info, double hole, AllocationMemo* memo = nullptr,
                               int slot = 0);

// The hole penalty of improved_a_bit_allocation for the stream: 14 dB with
// model 1 (10 dB at 32 kHz and above 96 kbps per channel), 22 dB with model
// 2, none at the low sampling frequencies.
double hole_penalty(const FrameInfo& frame_info, int psy_model);

// The SMRs the -x allocation serves: the model's, raised in the lowest
// subbands; at up to 64 kbps per channel (MPEG-1, not VBR) each by 10 log10
// of its width in critical bands where that is positive, else the two lowest
// by 6 dB.
void improved_smr(const BandValues& ltmin, const FrameInfo& frame_info, const EncoderOptions& options,
                  BandValues& smr);

// How much an intensity error weighs against a quantization error of the same
// energy in the joint-stereo choice: 0.1 at 56 and 64 kbps per channel
// (MPEG-1, not VBR), else 0.25.
double intensity_weight(const FrameInfo& frame_info, const EncoderOptions& options);

// main_bit_allocation for -x. In joint-stereo streams the frame is coded in
// stereo or with bound 16, 12 or 8 (never 4), whichever allocation leaves the
// least estimated noise-to-mask ratio, quantization and intensity error
// together (weighed by intensity_weight); the intensity-coded subbands get
// intensity_pattern. `scalar` and `scfsi` come from transmission_pattern and
// are rewritten for the bound. The allocations serve improved_smr with the
// hole_penalty of `psy_model`, the model that gave `ltmin` (1 also for the
// fixed table). In VBR mode `frame_budget` gives the budget of each bitrate
// tried (it is not used otherwise). `memo` (one per thread) only speeds it up.
void improved_bit_allocation(const BandValues& ltmin, const IntensityCoding& ic, ScaleIndices& scalar,
                             ChannelBands& scfsi, ChannelBands& bit_alloc, int* budget, FrameInfo& frame_info,
                             const EncoderOptions& options, int psy_model, FrameBudget* frame_budget,
                             AllocationMemo* memo = nullptr);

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
