// Scale factors: the index of each part's scale factor, the largest per
// subband for the model, and the selection information that decides which
// of a subband's three are sent.
#pragma once

#include "format/frame_header.h"

namespace quavrel {

// Scale factor indices above 62 are not defined for a stream: silence is sent
// (and quantized) with the smallest defined scale factor.
inline unsigned sent_index(unsigned index) { return index > MAX_SCALE_INDEX ? MAX_SCALE_INDEX : index; }

// Scale factors sent for scfsi 0..3.
extern const int scale_factors_sent[4];

// Scale factor index of every channel < channels, part and subband from
// `from` up to sblimit (each subband's index is its own).
void scale_factor_indices(const double (*samples)[PARTS][SCALE_BLOCK][SBLIMIT],
                          unsigned (*indices)[PARTS][SBLIMIT], int channels, int sblimit, int from = 0);
// Index of the smallest scale factor that is at least m (63 for silence).
unsigned scale_index(double m);
void largest_scale_factors(const ScaleIndices& scalar, const FrameInfo& frame_info, BandValues& max_sc);
void select_scale_factors(ScaleIndices& scalar, ChannelBands& scfsi, const FrameInfo& frame_info);

}  // namespace quavrel
