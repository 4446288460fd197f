// The plain decisions of a frame (without -x): in joint-stereo streams the
// widest bound whose bits without noise fit the budget, in VBR mode the
// bitrate.
#pragma once

#include "coding/bit_allocation.h"
#include "decisions/stage.h"
#include "format/frame_header.h"

namespace quavrel {

class FrameBudget;

// The frame's decisions: in joint-stereo streams its channel mode and bound,
// in VBR mode its bitrate (and *budget with it), for which `frame_budget`
// gives the budget of each bitrate tried (it may be null otherwise).
void plain_frame_decisions(const BandValues& smr, const ChannelBands& scfsi, int* budget, FrameInfo& frame_info,
                           const EncoderOptions& options, FrameBudget* frame_budget);

// Per-frame decisions (joint-stereo bound, VBR bitrate) and the allocation.
void decide_and_allocate(const BandValues& smr, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                         int* budget, FrameInfo& frame_info, const EncoderOptions& options,
                         FrameBudget& frame_budget);

// The plain decisions as the road's stage.
class PlainDecisions final : public DecisionStage {
public:
    // Nothing: the shared samples are made once the bound is known.
    void analyse(const StreamConfig&, FrameAnalysis&, const FrameInfo&) const override {}
    // plain_frame_decisions.
    void decide(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, FrameInfo& fi, FrameBudget* vbr,
                AllocationMemo& memo) const override;
    // allocate_bits; from the bound up, the shared samples (L+R)/2 and their scale factors.
    void allocate(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, const FrameInfo& fi,
                  AllocationMemo& memo) const override;
};

}  // namespace quavrel
