#include "decisions/decider.h"

#include <cstring>

#include "decisions/stage.h"
#include "stream_encoder.h"

namespace quavrel {

namespace {

void decide_frame(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, FrameInfo& fi, FrameBudget* vbr,
                  AllocationMemo& memo) {
    config.decisions->decide(config, a, d, fi, vbr, memo);
    d.joint_bound = fi.joint_bound;
    d.decided = true;
}

}  // namespace

Decider::Decider(const StreamConfig& config)
    : config_(config), header_(config.header), frame_budget_(8 * config.ancillary_bytes) {}

void Decider::decide(FrameAnalysis& a, FrameDecision& d) {
    d.header = header_;
    FrameInfo fi = frame_view(config_, &d.header, config_.sblimit);
    d.budget = frame_budget_.next_frame_bits(d.header, config_.options);
    d.decided = false;
    // Given its budget, a frame's bound is decided from the frame alone, while
    // it is coded; but a VBR frame's joint-stereo decision takes the budget of
    // the bitrate the frame before chose, so VBR frames are decided here.
    d.joint_bound = fi.joint_bound;
    if (config_.options.vbr_mode) {
        decide_frame(config_, a, d, fi, &frame_budget_, memo_);
    } else if (config_.decisions->in_order(config_, fi)) {
        // Decided here, with the allocation of the frame before, so that any
        // number of threads gives the same frames.
        d.previous = have_previous_ ? &previous_ : nullptr;
        decide_frame(config_, a, d, fi, nullptr, memo_);
        d.previous = nullptr;
        std::memcpy(previous_, d.bit_alloc, sizeof previous_);
        have_previous_ = true;
    }
    header_ = d.header;
}

void complete_decisions(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, FrameInfo& fi,
                        AllocationMemo& memo) {
    if (!d.decided) decide_frame(config, a, d, fi, nullptr, memo);
    config.decisions->allocate(config, a, d, fi, memo);
}

}  // namespace quavrel
