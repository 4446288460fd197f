// The decisions on the road of a frame: those taken in stream order (the
// padding, and in VBR streams the bound and the bitrate), and the rest,
// taken on any thread as the frame is coded, in the order of its chain
// where the stage remembers the frame before's allocation. Both ask the
// stream's DecisionStage.
#pragma once

#include <cstddef>
#include <cstdint>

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
    bool decided = false;  // the bound and bitrate are decided (VBR frames, in stream order)
    ChannelBands bit_alloc = {};
    // While a frame is decided where the stage remembers: the allocation of
    // the frame before in its chain (nullptr for a chain's first frame).
    const ChannelBands* previous = nullptr;
};

// What a frame's decisions leave the next frame's where the stage remembers
// (DecisionStage::remembers): the allocation the frame was decided with.
// The chain starts again (no frame before) at every frame whose index in the
// stream (0 for the first) is a multiple of chain_frames, so that the frames
// from one such frame to the next are decided apart from all others, on one
// thread, in their order; one thread in the whole stream gives the same
// frames.
struct DecisionChain {
    ChannelBands allocation = {};
    bool holds = false;  // allocation is the frame before's
};

// The frames of a chain: kChainFrames, half as many at the low sampling
// frequencies. The parallel encoder's blocks are as long and start where
// chains do.
inline constexpr int kChainFrames = 16;
size_t chain_frames(const StreamConfig& config);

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
    AllocationMemo memo_;       // the allocations of VBR frames' decisions
};

// The decisions of a frame the Decider has passed, on any thread: its bound
// when not decided yet, its allocation, its samples and scale factors as
// they are coded. `fi` is the frame's view (frame_view of d.header and
// d.joint_bound), and gets its bound. `number` is the frame's (the stream's
// first is 1); `chain` holds what the frame before in its chain left and
// gets what this one leaves, so the frames of a chain come here in order.
void complete_decisions(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, FrameInfo& fi,
                        AllocationMemo& memo, DecisionChain& chain, uint64_t number);

}  // namespace quavrel
