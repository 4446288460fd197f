// Intensity coding for the improved (-x) decisions: the shared samples of a
// two-channel frame, what coding a subband with them would give each channel,
// and the scale factors that rebuild each channel from them.
#pragma once

#include "format/frame_header.h"

namespace quavrel {

// What intensity coding (the subbands from the joint-stereo bound up, where
// both channels share the samples of shared_signal) would give each channel.
struct IntensityCoding {
    // Per channel, part and subband: the scale factor index that gives the
    // decoded part, the shared samples normalised by j_scale times this
    // factor, the channel's own energy.
    ScaleIndices scale;
    // Per channel and subband: the squared error of that rebuilt signal,
    // relative to the channel's energy.
    double error[MAX_CHANNELS][SBLIMIT];
};

// The sums of squares the shared mix finds on its way, which the intensity
// estimate would otherwise sum again in the same order.
struct MixEnergies {
    // Per channel, part and subband: the channel's samples.
    double own[MAX_CHANNELS][PARTS][SBLIMIT];
    // Per part and subband: the shared samples.
    double shared[PARTS][SBLIMIT];
    // Per channel and subband: 1e-30 and then every part's samples.
    double total[MAX_CHANNELS][SBLIMIT];
};

// The shared samples of a two-channel frame for -x, in place of (L+R)/2:
// per subband and part the mix a L + b R (a + b = 1) along the principal
// direction of the two channels, so that a channel much louder than the other
// or a source panned to one side comes through with little of the other
// channel in it; equal channels give (L+R)/2, channels in opposite phase the
// louder one. `j_scale` gets the mix's scale factor indices, `energies` the
// sums for estimate_intensity. Only the subbands from `from` (a multiple of
// four) up to sblimit are made: those below no bound shares are left as
// they were.
void shared_signal(const SubbandSamples& sb_sample, JointSamples& j_sample, JointScale& j_scale, int from,
                   int sblimit, MixEnergies& energies);

// Fills `ic` for the subbands from `from` (a multiple of four) up to sblimit
// of a two-channel frame, the others left as they were, from the samples
// and `energies` of shared_signal; `scalar`
// (the channels' own indices) stands in for the scale of a part whose shared
// samples are silent.
void estimate_intensity(const SubbandSamples& sb_sample, const JointSamples& j_sample, const JointScale& j_scale,
                        const MixEnergies& energies, const ScaleIndices& scalar, int from, int sblimit,
                        IntensityCoding& ic);

// Scale factors and selection information of the intensity-coded subbands
// (from joint_bound up): the indices of `intensity`, one scale factor sent
// for several parts only when their indices are equal. The decoder scales the
// shared samples by them, so a factor merged with a louder part's would make
// the quieter part louder.
void intensity_scale_factors(const ScaleIndices& intensity, ScaleIndices& scalar, ChannelBands& scfsi,
                             const FrameInfo& frame_info);

// Selection information of shared subband sb of channel ch, whose parts take
// the intensity indices `indices`: parts are sent as one where their indices
// differ by at most `tolerance`.
unsigned shared_scfsi(const ScaleIndices& indices, int ch, int sb, unsigned tolerance);

// Selection information that shares a scale factor only between equal indices.
inline unsigned equal_parts_scfsi(const ScaleIndices& indices, int ch, int sb) {
    return shared_scfsi(indices, ch, sb, 0);
}

// The index whose scale factor is nearest to `value` on the dB scale.
unsigned nearest_index(double value);
// The same straight from the logarithm (nearest_index's reference).
unsigned nearest_index_exact(double value);

}  // namespace quavrel
