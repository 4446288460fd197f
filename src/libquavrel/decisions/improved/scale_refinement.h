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

// The refinement's kernels, for the tests of their builds. Four subbands from
// sb0 on, a lane each (sb0 + 4 <= SBLIMIT), with steps[lane] levels; the
// results of a lane that is not active are not used.
struct RefinementLanes {
    alignas(32) double steps[4] = {3.0, 3.0, 3.0, 3.0};
    alignas(32) double scale[2][PARTS][4];  // [k][part][lane]
    bool active[4] = {};

    RefinementLanes();
};
// The squared error of each part's quantized samples under scale[k][part]:
// err[k][part][lane].
void lowering_errors(const double (*parts)[SCALE_BLOCK][SBLIMIT], int sb0, const RefinementLanes& lanes,
                     double (*err)[PARTS][4]);
// The energy of each part of the shared samples as the decoder rebuilds
// them under scale[0][part] (before its scaling by a channel's factor).
void rebuilt_energies(const JointSamples& j_sample, int sb0, const RefinementLanes& lanes, double (*rebuilt)[4]);
// Whether the AVX2 build uses its fused (FMA) kernels, where they run;
// returns the previous choice.
bool set_refinement_lanes(bool on);

}  // namespace quavrel
