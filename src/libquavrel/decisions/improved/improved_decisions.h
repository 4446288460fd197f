// The coding decisions of -x: the same stream syntax and bitrate, spent so
// that it sounds better. Without -x none of this runs and every byte is as
// the plain decisions make it.
#pragma once

#include "decisions/improved/intensity.h"
#include "format/common.h"

namespace quavrel {

class AllocationMemo;
class FrameBudget;

// The greedy allocation of a_bit_allocation, with one change to the order in
// which entries are served: an empty subband counts `hole` dB below its MNR
// (hole_bit_allocation). It looks at this frame alone, so frames can be
// allocated in any order (on any thread); `memo` and `slot` only speed it up.
void improved_a_bit_allocation(const BandValues& smr, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                               int* budget, FrameInfo& frame_info, double hole, AllocationMemo* memo = nullptr,
                               int slot = 0);

// main_bit_allocation for -x. In joint-stereo streams the frame is coded in
// stereo or with bound 16, 12 or 8 (never 4), whichever allocation leaves the
// least estimated noise-to-mask ratio, quantization and intensity error
// together (weighed by intensity_weight); the intensity-coded subbands get
// intensity_pattern. `scalar` and `scfsi` come from transmission_pattern and
// are rewritten for the bound. The allocations serve improved_smr with the
// hole_penalty of `psy_model`, the model that gave `ltmin` (1 also for the
// fixed table). In VBR mode `frame_budget` gives the budget of each bitrate
// tried (it is not used otherwise). `memo` (one per thread) only speeds it up.
void improved_bit_allocation(const BandValues& ltmin, const IntensityCoding& ic, ScaleIndices& scalar,
                             ChannelBands& scfsi, ChannelBands& bit_alloc, int* budget, FrameInfo& frame_info,
                             const EncoderOptions& options, int psy_model, FrameBudget* frame_budget,
                             AllocationMemo* memo = nullptr);

}  // namespace quavrel
