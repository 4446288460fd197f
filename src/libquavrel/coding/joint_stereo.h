// Joint stereo: from the bound up both channels share one set of samples.
#pragma once

#include "format/frame_header.h"

namespace quavrel {

// Whether subband sb carries the samples both channels share.
inline bool shared_band(const FrameInfo& fi, int sb) { return fi.channels == 2 && sb >= fi.joint_bound; }

// The shared samples (L+R)/2 of the subbands from `from` up to sblimit.
void average_channels(const SubbandSamples& sb_sample, JointSamples& j_sample, int sblimit, int from = 0);
}  // namespace quavrel
