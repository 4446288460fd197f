#include "decisions/improved/rules.h"

#include <algorithm>
#include <cmath>

namespace quavrel {

namespace {

// An empty subband is heard as a hole, and as a band that comes and goes from
// frame to frame, well before its signal would be heard as noise above the
// mask: it is served as if its MNR were this much lower (model 1 at 44.1 and
// 48 kHz up to 96 kbps per channel, and in single-channel streams at every
// bitrate). Model 2's SMRs put more subbands below their mask than model 1's,
// and their holes need a larger penalty, but for the model 1 penalty where
// the bits are fewest (one channel at up to 64 kbps) or plenty (above 128
// kbps per channel). In two-channel streams at 32 kHz, where the subbands are
// narrower, and above 96 kbps per channel model 1 gains less from filling
// them. Not at the low sampling frequencies, where a subband is half as wide
// for the same side information, and filling the holes costs more than it
// gives (measured).
constexpr double kHolePenalty = 14.0;
constexpr double kHolePenaltyLess = 10.0;
constexpr int kHoleRatePerChannel = 96;
constexpr double kHolePenaltyModel2 = 22.0;
constexpr int kModel2PlentyPerChannel = 128;
// The two lowest subbands each span several critical bands (0 to 1.4 kHz at
// 44.1 kHz), and their noise is heard over all of them: their SMR counts this
// much higher.
constexpr double kLowBandBoost = 6.0;
constexpr int kLowBands = 2;
// At up to this many kbps per channel the bits are too few for the lowest
// subbands to get their boost and the rest its share: there each subband's
// SMR counts 10 log10 of its width in critical bands higher (+8 dB for the
// lowest at 44.1 kHz, 0 from about 2 kHz up), a finer boost of the same kind.
constexpr int kLowRatePerChannel = 64;
// Intensity coding keeps each channel's spectral envelope and loses its fine
// structure; its error weighs this much of a quantization error of the same
// energy; less at 56 and 64 kbps per channel, where the quantization noise it
// saves matters more (at 48 and below the tables end at subband 8 or 12, and
// the lower weight measured no better).
constexpr double kIntensityWeight = 0.25;
constexpr double kIntensityWeightLowRate = 0.1;
constexpr int kLowIntensityRatePerChannel = 56;
// At 56 kbps per channel (112 kbps stereo) at 44.1 and 48 kHz bound 4 is
// among the choices: the bits it frees for the four lowest subbands are worth
// more there than the intensity error above 3 kHz (measured); below it the
// tables end at subband 8 or 12 and it gains nothing, above it and at 32 kHz
// (where the four subbands end at 2 kHz) it loses.
constexpr int kNarrowBoundPerChannel = 56;
// A single-channel stream at up to kLowRatePerChannel leaves the subbands
// above this frequency empty: there the few bits coarsely spread over the
// whole table are worth more below it (measured at 48 kHz).
constexpr double kLowRateBandwidth = 10500.0;
// A subband whose samples never exceed one step of 16-bit PCM (scale factor
// 2^-15, index 48) holds only rounding noise or dither: in a band-limited
// signal (speech, a low-passed source) and in pauses the subbands above the
// last that holds more are left empty instead of being served as holes.
// Where bits are few (one channel at up to this rate) that is worth +0.17 on
// speech and changes no music; at 96 kbps and above it loses on speech
// (measured).
constexpr unsigned kSignalScaleIndex = 48;
constexpr int kSignalBandsRate = 80;
// A single-channel frame whose signal (as signal_bands finds it) ends at or
// below this frequency is band-limited (speech, a low-passed source): there,
// from 96 kbps up, the empty subbands below it are better left to the mask
// alone, without the hole penalty, and the lowest subbands without their
// boost, both of which take bits from the bands that carry the signal (+0.08
// on speech at 96 kbps, changes no music; at 80 kbps and below it loses).
constexpr double kBandLimit = 12000.0;
constexpr int kBandLimitedRate = 96;
// Where the bits are fewest (the tables end at subband 8 or 12) the coarse
// quantizers' smallest squared error often lies with a lower scale factor
// that rebuilds the subband quieter or louder than it is, and the change in
// level is heard more than the error it saves: there a factor is lowered only
// where the rebuilt energy comes no further from the signal's (+0.02 with
// either model at 64 to 96 kbps stereo; at 112 kbps stereo and 64 mono it
// gains nothing).
constexpr int kEnergyRefinementPerChannel = 48;
// A subband coded in one frame and empty in the next is heard as a band that
// comes and goes, more than one that stays empty or stays coded: where two
// channels share few bits, a subband the frame before coded counts this much
// more as a hole, one it left empty this much less (+0.02 to +0.03 at 112 and
// 128 kbps stereo, +0.013 at 160, with either model; it loses above 80 kbps
// per channel and in one channel; 2 to 5 dB measured alike; below 56 kbps
// per channel, where the tables end at subband 8 or 12, it changes nothing).
// The memory starting again every 16 frames (DecisionChain) costs about
// 0.002 of that.
constexpr double kHoleKept = 3.0;
constexpr double kHoleLeft = -3.0;
constexpr int kHoleMemoryFromPerChannel = 56;
constexpr int kHoleMemoryPerChannel = 80;
// Whether the stream is coded at the low rates of kLowRatePerChannel (MPEG-1
// only; a VBR stream never is).
bool low_rate(const FrameInfo& fi, const EncoderOptions& options) {
    const FrameHeader& h = *fi.header;
    return h.id == 1 && !options.vbr_mode && bitrates_kbps[h.id][h.bitrate_index] <= kLowRatePerChannel * fi.channels;
}

// Width of subband sb in critical bands (Bark).
double critical_bands(int sb, const FrameInfo& fi) {
    const double width = sample_rates_khz[fi.header->id][fi.header->sampling_frequency] * 1000.0 / SBLIMIT / 2.0;
    auto bark = [](double f) { return 13.0 * std::atan(0.00076 * f) + 3.5 * std::atan(f * f / (7500.0 * 7500.0)); };
    return bark((sb + 1) * width) - bark(sb * width);
}

}  // namespace

double hole_penalty(const FrameInfo& fi, int psy_model) {
    const FrameHeader& h = *fi.header;
    if (h.id != 1) return 0.0;
    const int rate = bitrates_kbps[h.id][h.bitrate_index];
    if (psy_model == 2) {
        const bool fewest = fi.channels == 1 && rate <= kLowRatePerChannel;
        return fewest || rate > kModel2PlentyPerChannel * fi.channels ? kHolePenalty : kHolePenaltyModel2;
    }
    const bool less = fi.channels == 2 &&
                      (sample_rates_khz[h.id][h.sampling_frequency] == 32.0 || rate > kHoleRatePerChannel * fi.channels);
    return less ? kHolePenaltyLess : kHolePenalty;
}

bool remembers_holes(const FrameInfo& fi, const EncoderOptions& options) {
    const FrameHeader& h = *fi.header;
    const int rate = bitrates_kbps[h.id][h.bitrate_index];
    return fi.channels == 2 && h.id == 1 && !options.vbr_mode && rate >= kHoleMemoryFromPerChannel * fi.channels &&
           rate <= kHoleMemoryPerChannel * fi.channels;
}

void hole_memory(const ChannelBands& previous, const FrameInfo& fi, double* extra) {
    for (int ch = 0; ch < MAX_CHANNELS; ++ch)
        for (int sb = 0; sb < SBLIMIT; ++sb)
            extra[ch * SBLIMIT + sb] = ch < fi.channels && sb < fi.sblimit && previous[ch][sb] > 0 ? kHoleKept : kHoleLeft;
}

int coded_bands(const FrameInfo& fi, const EncoderOptions& options) {
    if (fi.channels != 1 || !low_rate(fi, options)) return fi.sblimit;
    const double width = sample_rates_khz[fi.header->id][fi.header->sampling_frequency] * 1000.0 / SBLIMIT / 2.0;
    return std::min(fi.sblimit, static_cast<int>(kLowRateBandwidth / width));
}

namespace {

// One past the highest of the first `bands` subbands of the single channel
// whose samples rise above one step of 16-bit PCM.
int signal_top(const ScaleIndices& scalar, const FrameInfo& fi, int bands) {
    int top = 0;
    for (int sb = 0; sb < std::min(bands, fi.sblimit); ++sb)
        if (std::min({scalar[0][0][sb], scalar[0][1][sb], scalar[0][2][sb]}) < kSignalScaleIndex) top = sb + 1;
    return top;
}

}  // namespace

int signal_bands(const ScaleIndices& scalar, const FrameInfo& fi, const EncoderOptions& options, int bands) {
    const FrameHeader& h = *fi.header;
    if (fi.channels != 1 || h.id != 1 || options.vbr_mode || bitrates_kbps[h.id][h.bitrate_index] > kSignalBandsRate)
        return bands;
    return signal_top(scalar, fi, bands);
}

bool band_limited(const ScaleIndices& scalar, const FrameInfo& fi, const EncoderOptions& options) {
    const FrameHeader& h = *fi.header;
    if (fi.channels != 1 || h.id != 1 || options.vbr_mode || bitrates_kbps[h.id][h.bitrate_index] < kBandLimitedRate)
        return false;
    const double width = sample_rates_khz[h.id][h.sampling_frequency] * 1000.0 / SBLIMIT / 2.0;
    return signal_top(scalar, fi, fi.sblimit) * width <= kBandLimit;
}

int narrowest_bound_choice(const FrameInfo& fi) {
    const FrameHeader& h = *fi.header;
    const bool narrow = h.id == 1 && bitrates_kbps[h.id][h.bitrate_index] == kNarrowBoundPerChannel * 2 &&
                        sample_rates_khz[h.id][h.sampling_frequency] != 32.0;
    return narrow ? 0 : 1;
}

void served_smr(const BandValues& model_smr, const FrameInfo& fi, const EncoderOptions& options, BandValues& smr) {
    const bool low = low_rate(fi, options);
    for (int sb = 0; sb < SBLIMIT; ++sb) {
        const double boost = low ? std::max(0.0, 10.0 * std::log10(critical_bands(sb, fi)))
                                 : sb < kLowBands ? kLowBandBoost : 0.0;
        for (int ch = 0; ch < MAX_CHANNELS; ++ch) smr[ch][sb] = model_smr[ch][sb] + boost;
    }
}

bool refinement_keeps_energy(const FrameInfo& fi, const EncoderOptions& options) {
    const FrameHeader& h = *fi.header;
    return h.id == 1 && !options.vbr_mode &&
           bitrates_kbps[h.id][h.bitrate_index] <= kEnergyRefinementPerChannel * fi.channels;
}

double intensity_weight(const FrameInfo& fi, const EncoderOptions& options) {
    const bool lower = low_rate(fi, options) &&
                       bitrates_kbps[fi.header->id][fi.header->bitrate_index] >= kLowIntensityRatePerChannel * fi.channels;
    return lower ? kIntensityWeightLowRate : kIntensityWeight;
}

}  // namespace quavrel
