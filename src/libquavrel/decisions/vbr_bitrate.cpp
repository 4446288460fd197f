/*
 * Counts the bits the level needs once, then asks for the budget of one bitrate index after
 * another until it suffices.
 */
#include "decisions/vbr_bitrate.h"

#include "coding/bit_allocation.h"
#include "coding/frame_budget.h"

namespace quavrel {

void choose_vbr_bitrate(const BandValues& smr, const ChannelBands& scfsi, int* budget, FrameInfo& fi,
                        const EncoderOptions& options, FrameBudget& frame_budget) {
    FrameHeader& h = *fi.header;
    // A single-channel MPEG-1 stream may not exceed 192 kbps (index 10).
    const int top = (fi.channels == 1 && h.id == 1) ? 10 : 14;
    const int needed = bits_for_level(smr, scfsi, fi, options.vbr_level);
    h.bitrate_index = 10;
    for (;;) {
        *budget = frame_budget.next_frame_bits(h, options);
        // At the cap the loop ends even if the budget falls short; with top 10 that is the first
        // pass.
        if (*budget >= needed || h.bitrate_index >= top) break;
        ++h.bitrate_index;
    }
}

}  // namespace quavrel
