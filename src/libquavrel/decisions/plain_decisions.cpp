#include "decisions/plain_decisions.h"

#include "coding/bit_allocation.h"
#include "decisions/vbr_bitrate.h"

namespace quavrel {

void frame_decisions(const BandValues& ltmin, const ChannelBands& scfsi, int* budget, FrameInfo& fi,
                     const EncoderOptions& options, FrameBudget* frame_budget) {
    FrameHeader& h = *fi.header;
    if (fi.configured_mode == MPG_MD_JOINT_STEREO) {
        h.mode = MPG_MD_STEREO;
        h.mode_extension = 0;
        fi.joint_bound = fi.sblimit;
        TargetCosts costs;
        target_costs(ltmin, scfsi, fi, 0.0, costs);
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
    if (options.vbr_mode == 1) vbr_bitrate(ltmin, scfsi, budget, fi, options, *frame_budget);
}

void main_bit_allocation(const BandValues& ltmin, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                         int* budget, FrameInfo& fi, const EncoderOptions& options,
                         FrameBudget& frame_budget) {
    frame_decisions(ltmin, scfsi, budget, fi, options, &frame_budget);
    a_bit_allocation(ltmin, scfsi, bit_alloc, budget, fi);
}

}  // namespace quavrel
