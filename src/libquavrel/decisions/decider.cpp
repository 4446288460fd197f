#include "decisions/decider.h"

#include "coding/encode.h"
#include "coding/improved.h"

namespace quavrel {

void decide_bound(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, FrameInfo& fi, FrameBudget* vbr,
                  AllocationMemo& memo) {
    if (config.options.improved) {
        improved_bit_allocation(a.smr, a.intensity, a.scf, a.scfsi, d.bit_alloc, &d.budget, fi, config.options,
                                config.psy_model, vbr, &memo);
        d.allocated = true;
    } else {
        frame_decisions(a.smr, a.scfsi, &d.budget, fi, config.options, vbr);
    }
    d.joint_bound = fi.joint_bound;
    d.decided = true;
}

Decider::Decider(const StreamConfig& config)
    : config_(config), header_(config.header), frame_budget_(8 * config.ancillary_bytes) {}

void Decider::decide(FrameAnalysis& a, FrameDecision& d) {
    d.header = header_;
    FrameInfo fi = frame_view(config_, &d.header, config_.sblimit);
    d.budget = frame_budget_.available_bits(d.header, config_.options);
    d.decided = d.allocated = false;
    // Given its budget, a frame's bound is decided from the frame alone, while
    // it is coded; but a VBR frame's joint-stereo decision takes the budget of
    // the bitrate the frame before chose, so VBR frames are decided here.
    d.joint_bound = fi.joint_bound;
    if (config_.options.vbr_mode) decide_bound(config_, a, d, fi, &frame_budget_, memo_);
    header_ = d.header;
}

}  // namespace quavrel
