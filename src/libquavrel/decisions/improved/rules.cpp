#include "decisions/improved/rules.h"

#include <algorithm>
#include <cmath>

namespace quavrel {

namespace {

// An empty subband is heard as a hole, and as a band that comes and goes from
// frame to frame, well before its signal would be heard as noise above the
// mask: it is served as if its MNR were this much lower (model 1 at 44.1 and
// 48 kHz up to 96 kbps per channel). Model 2's SMRs put more subbands below
// their mask than model 1's, and their holes need a larger penalty; at 32 kHz,
// where the subbands are narrower, and above 96 kbps per channel model 1
// gains less from filling them. Not at the low sampling frequencies, where a
// subband is half as wide for the same side information, and filling the
// holes costs more than it gives (measured).
constexpr double kHolePenalty = 14.0;
constexpr double kHolePenaltyLess = 10.0;
constexpr int kHoleRatePerChannel = 96;
constexpr double kHolePenaltyModel2 = 22.0;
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
    if (psy_model == 2) return kHolePenaltyModel2;
    const bool less = sample_rates_khz[h.id][h.sampling_frequency] == 32.0 ||
                      bitrates_kbps[h.id][h.bitrate_index] > kHoleRatePerChannel * fi.channels;
    return less ? kHolePenaltyLess : kHolePenalty;
}

void served_smr(const BandValues& model_smr, const FrameInfo& fi, const EncoderOptions& options, BandValues& smr) {
    const bool low = low_rate(fi, options);
    for (int sb = 0; sb < SBLIMIT; ++sb) {
        const double boost = low ? std::max(0.0, 10.0 * std::log10(critical_bands(sb, fi)))
                                 : sb < kLowBands ? kLowBandBoost : 0.0;
        for (int ch = 0; ch < MAX_CHANNELS; ++ch) smr[ch][sb] = model_smr[ch][sb] + boost;
    }
}

double intensity_weight(const FrameInfo& fi, const EncoderOptions& options) {
    const bool lower = low_rate(fi, options) &&
                       bitrates_kbps[fi.header->id][fi.header->bitrate_index] >= kLowIntensityRatePerChannel * fi.channels;
    return lower ? kIntensityWeightLowRate : kIntensityWeight;
}

}  // namespace quavrel
