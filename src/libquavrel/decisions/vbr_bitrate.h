// The bitrate of a VBR frame, the same rule for the plain and the improved
// decisions.
#pragma once

#include "format/frame_header.h"

namespace quavrel {

class FrameBudget;

// VBR: the lowest bitrate index from 10 whose budget (into *budget) covers the
// level's bits.
void choose_vbr_bitrate(const BandValues& smr, const ChannelBands& scfsi, int* budget, FrameInfo& frame_info,
                        const EncoderOptions& options, FrameBudget& frame_budget);

}  // namespace quavrel
