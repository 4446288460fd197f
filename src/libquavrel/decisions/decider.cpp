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
    if (config_.options.vbr_mode) decide_frame(config_, a, d, fi, &frame_budget_, memo_);
    header_ = d.header;
}

size_t chain_frames(const StreamConfig& config) { return config.header.id == 1 ? kChainFrames : kChainFrames / 2; }

void complete_decisions(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, FrameInfo& fi,
                        AllocationMemo& memo, DecisionChain& chain, uint64_t number) {
    if (!d.decided) {
        const bool remembers = config.decisions->remembers(config, fi);
        if ((number - 1) % chain_frames(config) == 0) chain.holds = false;
        d.previous = remembers && chain.holds ? &chain.allocation : nullptr;
        decide_frame(config, a, d, fi, nullptr, memo);
        d.previous = nullptr;
        // The allocation as decided, before the stage's refinements.
        if (remembers) std::memcpy(chain.allocation, d.bit_alloc, sizeof chain.allocation);
        chain.holds = remembers;
    }
    config.decisions->allocate(config, a, d, fi, memo);
}

}  // namespace quavrel
