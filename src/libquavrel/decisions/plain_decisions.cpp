#include "decisions/plain_decisions.h"

#include "coding/bit_allocation.h"
#include "decisions/vbr_bitrate.h"

namespace quavrel {

void plain_frame_decisions(const BandValues& smr, const ChannelBands& scfsi, int* budget, FrameInfo& fi,
                           const EncoderOptions& options, FrameBudget* frame_budget) {
    FrameHeader& h = *fi.header;
    if (fi.configured_mode == MPG_MD_JOINT_STEREO) {
        h.mode = MPG_MD_STEREO;
        h.mode_extension = 0;
        fi.joint_bound = fi.sblimit;
        TargetCosts costs;
        target_costs(smr, scfsi, fi, 0.0, costs);
        if (bits_for_bound(costs, fi) > *budget) {
            h.mode = MPG_MD_JOINT_STEREO;
            int m = 3;
            for (; m >= 0; --m) {
                fi.joint_bound = js_bound(m);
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

}  // namespace quavrel
