// The plain decisions of a frame (without -x): in joint-stereo streams the
// widest bound whose bits without noise fit the budget, in VBR mode the
// bitrate.
#pragma once

#include "coding/bit_allocation.h"
#include "format/common.h"

namespace quavrel {

class FrameBudget;

// The frame's decisions: in joint-stereo streams its channel mode and bound,
// in VBR mode its bitrate (and *budget with it), for which `frame_budget`
// gives the budget of each bitrate tried (it may be null otherwise).
void plain_frame_decisions(const BandValues& smr, const ChannelBands& scfsi, int* budget, FrameInfo& frame_info,
                           const EncoderOptions& options, FrameBudget* frame_budget);

// Per-frame decisions (joint-stereo bound, VBR bitrate) and the allocation.
void decide_and_allocate(const BandValues& smr, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                         int* budget, FrameInfo& frame_info, const EncoderOptions& options,
                         FrameBudget& frame_budget);

}  // namespace quavrel
