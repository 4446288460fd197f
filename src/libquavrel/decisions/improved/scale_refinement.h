// The improved (-x) scale factors, set once the allocation is known.
#pragma once

#include "format/frame_header.h"

namespace quavrel {

// After the allocation, budget-neutral (the selection information stays):
// - below the bound each transmitted scale factor is lowered one step when
//   that makes the squared error of its quantized samples smaller, and the
//   samples are clipped to it (with `keep_energy`, only when the rebuilt
//   samples' energy also comes no further from theirs);
// - from the bound up each channel's scale factors are set so that the
//   decoded parts, the quantized shared samples times the factor, have the
//   channel's energy.
void refine_scale_factors(SubbandSamples& sb_sample, const JointSamples& j_sample, const JointScale& j_scale,
                          ScaleIndices& scalar, const ChannelBands& scfsi, const ChannelBands& bit_alloc,
                          const FrameInfo& frame_info, bool keep_energy = false);

}  // namespace quavrel
