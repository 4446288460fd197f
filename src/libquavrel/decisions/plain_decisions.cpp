/*
 * Settles a frame's mode, bound and VBR bitrate, then allocates its bits. The stage's decide
 * leaves the budget in d.budget and the bound in fi; allocate works from both, so decide has to
 * run first. decide_and_allocate does the two steps in one call, without making shared samples.
 */
#include "decisions/plain_decisions.h"

#include "coding/bit_allocation.h"
#include "coding/joint_stereo.h"
#include "coding/scale_factors.h"
#include "decisions/decider.h"
#include "decisions/vbr_bitrate.h"
#include "stream_encoder.h"

namespace quavrel {

void plain_frame_decisions(const BandValues& smr, const ChannelBands& scfsi, int* budget, FrameInfo& fi,
                           const EncoderOptions& options, FrameBudget* frame_budget) {
    FrameHeader& h = *fi.header;
    if (fi.configured_mode == MPG_MD_JOINT_STEREO) {
        h.mode = MPG_MD_STEREO;
        h.mode_extension = 0;
        fi.joint_bound = fi.sblimit;
        TargetCosts costs;
        // The costs are worked out once, with full stereo set; only the bound changes between the
        // bit counts below.
        target_costs(smr, scfsi, fi, 0.0, costs);
        if (bits_for_bound(costs, fi) > *budget) {
            h.mode = MPG_MD_JOINT_STEREO;
            int m = 3;
            // Tries the highest bound first: if 3 and 2 cost too much and 1 fits, m stops at 1. If
            // none fits, m ends at -1 with the bound still that of extension 0, so the header gets
            // 0 to match.
            for (; m >= 0; --m) {
                fi.joint_bound = joint_stereo_bound(m);
                if (bits_for_bound(costs, fi) <= *budget) break;
            }
            h.mode_extension = m < 0 ? 0 : m;
        }
    }
    if (options.vbr_mode == 1) choose_vbr_bitrate(smr, scfsi, budget, fi, options, *frame_budget);
}

void decide_and_allocate(const BandValues& smr, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                         int* budget, FrameInfo& fi, const EncoderOptions& options,
                         FrameBudget& frame_budget) {
    plain_frame_decisions(smr, scfsi, budget, fi, options, &frame_budget);
    allocate_bits(smr, scfsi, bit_alloc, budget, fi);
}

void PlainDecisions::decide(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, FrameInfo& fi,
                            FrameBudget* vbr, AllocationMemo&) const {
    plain_frame_decisions(a.smr, a.scfsi, &d.budget, fi, config.options, vbr);
}

void PlainDecisions::allocate(const StreamConfig&, FrameAnalysis& a, FrameDecision& d, const FrameInfo& fi,
                              AllocationMemo& memo) const {
    allocate_bits(a.smr, a.scfsi, d.bit_alloc, &d.budget, fi, &memo);
    // Only the intensity-coded subbands send shared samples.
    if (fi.joint_bound < fi.sblimit) {
        // Averaging comes first because the scale factors are taken from j_sample.
        average_channels(a.sb_sample, a.j_sample, fi.sblimit, fi.joint_bound);
        scale_factor_indices(&a.j_sample, &a.j_scf, 1, fi.sblimit, fi.joint_bound);
    }
}

}  // namespace quavrel
