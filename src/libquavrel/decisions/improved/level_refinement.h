// The improved (-x) scale factors of a single-channel stream at low bitrates:
// chosen for the error and the level of the decoded samples together.
#pragma once

#include "format/frame_header.h"

namespace quavrel {

// Whether the stream's scale factors are set by refine_kept_level (one
// channel, MPEG-1, not VBR, at up to 96 kbps) instead of refine_scale_factors.
bool keeps_level(const FrameInfo& frame_info, const EncoderOptions& options);

// After the allocation, budget-neutral (the selection information stays):
// each transmitted scale factor of channel 0 stays or is lowered one or two
// steps, whichever makes the squared error of its quantized samples plus
// kLevelWeight times the difference of their energy from the samples' the
// smallest; the samples are clipped to the factor taken.
void refine_kept_level(SubbandSamples& sb_sample, ScaleIndices& scalar, const ChannelBands& scfsi,
                       const ChannelBands& bit_alloc, const FrameInfo& frame_info);

}  // namespace quavrel
