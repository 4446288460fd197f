// The decisions on the road of a frame: those taken in stream order (the
// padding, in VBR streams the bound and the bitrate, and in streams whose
// decisions look at the frame before all of them), and the rest,
// taken on any thread as the frame is coded. Both ask the stream's
// DecisionStage.
#pragma once

#include "coding/bit_allocation.h"
#include "coding/frame_budget.h"
#include "format/frame_header.h"

namespace quavrel {

struct FrameAnalysis;
struct StreamConfig;

// What the decisions fix for a frame.
struct FrameDecision {
    FrameHeader header;
    int joint_bound = 0;
    int budget = 0;        // the frame's bits; what is left of them once allocated
    bool decided = false;  // decided in stream order (VBR frames, and where the stage asks for it)
    ChannelBands bit_alloc = {};
    // While a frame is decided in stream order: the allocation of the frame
    // before (nullptr for the first).
    const ChannelBands* previous = nullptr;
};

class Decider {
public:
    explicit Decider(const StreamConfig& config);
    // The next frame of the stream; the improved decisions rewrite the
    // analysis' scale factors and selection information for their bound.
    void decide(FrameAnalysis& a, FrameDecision& d);

private:
    const StreamConfig& config_;
    FrameHeader header_;        // the bitrate the previous frame chose
    FrameBudget frame_budget_;  // the padding balance, less the ancillary data
    AllocationMemo memo_;       // the allocations of the decisions taken here
    ChannelBands previous_ = {};  // the allocation of the frame before, where decided in order
    bool have_previous_ = false;
};

// The decisions of a frame the Decider has passed, on any thread: its bound
// when not decided yet, its allocation, its samples and scale factors as
// they are coded. `fi` is the frame's view (frame_view of d.header and
// d.joint_bound), and gets its bound.
void complete_decisions(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, FrameInfo& fi,
                        AllocationMemo& memo);

}  // namespace quavrel
