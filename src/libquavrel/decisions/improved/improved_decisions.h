// The coding decisions of -x: the same stream syntax and bitrate, spent so
// that it sounds better. Without -x none of this runs and every byte is as
// the plain decisions make it.
#pragma once

#include "decisions/improved/intensity.h"
#include "decisions/stage.h"
#include "format/frame_header.h"

namespace quavrel {

class AllocationMemo;
class FrameBudget;

// The greedy allocation of allocate_bits, with two changes
// (allocate_bits_with_hole_penalty): an empty subband counts `hole` dB below
// its MNR (and each leaf `hole_extra` dB more, where given), and the
// subbands from `bands` up stay empty. It looks at this frame alone and at
// what it is given, so frames can be allocated in any order (on any thread);
// `memo` and `slot` only speed it up.
void allocate_with_holes(const BandValues& smr, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                         int* budget, FrameInfo& frame_info, double hole, int bands, AllocationMemo* memo = nullptr,
                         int slot = 0, const double* hole_extra = nullptr);

// decide_and_allocate for -x. In joint-stereo streams the frame is coded in
// stereo or with bound 16, 12 or 8 (4 too where narrowest_bound_choice
// allows it: 112 kbps at 44.1 and 48 kHz), whichever allocation leaves the
// least estimated noise-to-mask ratio, quantization and intensity error
// together (weighed by intensity_weight); the intensity-coded subbands get
// intensity_scale_factors, merged by merge_shared_parts. `scalar` and
// `scfsi` come from select_scale_factors and are rewritten for the bound.
// The allocations serve served_smr with the hole_penalty (as
// stereo_hole_penalty amends it) of `psy_model`, the model that gave
// `model_smr` (1 also for the fixed table), in the coded_bands. In VBR mode
// `frame_budget` gives the budget of each bitrate tried (it is not used
// otherwise). Where remembers_holes, `previous` (the allocation of the frame
// before in its chain, nullptr for none) sets each subband's hole_memory. `memo` (one per
// thread) only speeds it up, and so does `shortcut` (false for tests): the
// noise-to-mask ratios are compared with the mask ratios 10^(SMR/10) from a
// series until a comparison is too close to tell from them, and from then on
// with the library's pow.
void improved_decisions(const BandValues& model_smr, const IntensityCoding& ic, ScaleIndices& scalar,
                        ChannelBands& scfsi, ChannelBands& bit_alloc, int* budget, FrameInfo& frame_info,
                        const EncoderOptions& options, int psy_model, FrameBudget* frame_budget,
                        AllocationMemo* memo = nullptr, const ChannelBands* previous = nullptr,
                        bool shortcut = true);

// The improved decisions as the road's stage.
class ImprovedDecisions final : public DecisionStage {
public:
    // In a two-channel joint-stereo stream: the shared samples (shared_signal)
    // and what intensity coding would give (estimate_intensity).
    void analyse(const StreamConfig& config, FrameAnalysis& a, const FrameInfo& fi) const override;
    // Where the allocation remembers the frame before's (remembers_holes).
    bool remembers(const StreamConfig& config, const FrameInfo& fi) const override;
    // improved_decisions, which allocates too.
    void decide(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, FrameInfo& fi, FrameBudget* vbr,
                AllocationMemo& memo) const override;
    // The allocation is the one decided; refine_scale_factors.
    void allocate(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, const FrameInfo& fi,
                  AllocationMemo& memo) const override;
};

}  // namespace quavrel
