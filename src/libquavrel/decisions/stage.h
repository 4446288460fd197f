// The frame's decisions as the road asks for them: one stage per stream,
// the plain decisions or the improved (-x) ones, chosen once from the
// stream's options. A stage keeps no state of its own; what carries from
// frame to frame (the padding balance, the bitrate a VBR frame starts from)
// is the Decider's, the allocation of the frame before is its chain's
// (DecisionChain), and an allocation memo is its caller's (one per thread).
#pragma once

#include "format/frame_header.h"

namespace quavrel {

class AllocationMemo;
class FrameBudget;
struct FrameAnalysis;
struct FrameDecision;
struct StreamConfig;

class DecisionStage {
public:
    virtual ~DecisionStage() = default;

    // In the analysis of a frame (any thread, any order), after its scale
    // factors and signal-to-mask ratios and before its selection
    // information: what the stage's decisions need of the frame beyond them.
    virtual void analyse(const StreamConfig& config, FrameAnalysis& a, const FrameInfo& fi) const = 0;

    // Whether the stream's frames (as `fi` shows them) are decided with the
    // allocation of the frame before in their chain (d.previous; see
    // DecisionChain).
    virtual bool remembers(const StreamConfig&, const FrameInfo&) const { return false; }

    // The frame's channel mode and joint-stereo bound (the header's mode
    // fields and fi.joint_bound) from its budget d.budget, and with `vbr`
    // (VBR streams, in stream order) its bitrate, d.budget with it. A stage
    // whose choice compares allocations keeps the chosen one in d.bit_alloc,
    // d.budget then holding the bits left over.
    virtual void decide(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, FrameInfo& fi,
                        FrameBudget* vbr, AllocationMemo& memo) const = 0;

    // Once decided (any thread): the allocation, d.budget becoming the bits
    // left over, and the samples and scale factors as they are coded.
    virtual void allocate(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, const FrameInfo& fi,
                          AllocationMemo& memo) const = 0;
};

// The stage of a stream with these options (it lives as long as the program).
const DecisionStage& decision_stage(const EncoderOptions& options);

}  // namespace quavrel
