// Rules of the improved (-x) decisions for two-channel streams only.
#pragma once

#include "format/frame_header.h"

namespace quavrel {

// The hole penalty of a two-channel stream, `otherwise` (hole_penalty's)
// amended: model 1's 14 dB also at 32 kHz at 56 and 64 kbps per channel
// (MPEG-1, not VBR).
double stereo_hole_penalty(const FrameInfo& frame_info, const EncoderOptions& options, int psy_model,
                           double otherwise);

// How many scale factor steps the intensity indices of two parts of a shared
// subband may differ by and still be sent as one: 1 at 56 kbps per channel
// and at 64 kbps per channel but at 32 kHz (MPEG-1, not VBR), else 0 (only
// equal indices are merged).
unsigned shared_part_tolerance(const FrameInfo& frame_info, const EncoderOptions& options);

// With a tolerance above 0: the shared subbands' (from joint_bound up)
// selection information as shared_scfsi makes it from `intensity`, and in
// `scalar` each group of parts sent as one the mean of its indices (the
// refinement then sets it from the energies, once the subband has bits).
void merge_shared_parts(const ScaleIndices& intensity, ScaleIndices& scalar, ChannelBands& scfsi,
                        const FrameInfo& frame_info, unsigned tolerance);

}  // namespace quavrel
