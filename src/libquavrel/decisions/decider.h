// The decisions that carry from frame to frame, taken in stream order: the
// padding, and in VBR mode the joint-stereo bound and the bitrate (with the
// improved decisions, the allocation).
#pragma once

#include "analysis/analyser.h"
#include "coding/availbits.h"
#include "coding/encode.h"
#include "format/frame_header.h"
#include "settings.h"

namespace quavrel {

// What the decisions fix for a frame.
struct FrameDecision {
    FrameHeader header;
    int joint_bound = 0;
    int budget = 0;          // the frame's bits; what is left of them once allocated
    bool decided = false;    // the bound and bitrate are decided (VBR frames, in stream order)
    bool allocated = false;  // the improved decisions of a VBR frame allocate as they decide
    ChannelBands bit_alloc = {};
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
    AllocationMemo memo_;       // the -x allocations of VBR frames
};

// The frame's joint-stereo bound, and with -x its allocation too, from its
// budget; `vbr` also chooses a VBR frame's bitrate (nullptr in CBR).
void decide_bound(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, FrameInfo& fi, FrameBudget* vbr,
                  AllocationMemo& memo);

}  // namespace quavrel
