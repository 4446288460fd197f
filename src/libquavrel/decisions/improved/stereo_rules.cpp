#include "decisions/improved/stereo_rules.h"

#include <algorithm>

#include "decisions/improved/intensity.h"
#include "decisions/improved/rebuilt_samples.h"

namespace quavrel {

namespace {

// At 56 and 64 kbps per channel a 32 kHz stream gains from filling its holes
// as much as the 44.1 and 48 kHz streams do (more or less loses, measured):
// its lower penalty holds only at its other bitrates.
constexpr double kHolePenalty32k = 14.0;
// In the shared subbands each part's factor only sets the level the decoder
// gives the shared samples: one factor for parts one step (2 dB) apart leaves
// their level about a dB off, and saves six bits, which at 56 and 64 kbps per
// channel buy more elsewhere; not at 32 kHz at 64 kbps per channel, where the
// frames have the most bits (measured), nor two steps apart.
constexpr unsigned kSharedPartTolerance = 1;

// Two channels at 56 or 64 kbps per channel (MPEG-1; a VBR stream never is).
bool stereo_low_rate(const FrameInfo& fi, const EncoderOptions& options) {
    const FrameHeader& h = *fi.header;
    if (fi.channels != 2 || h.id != 1 || options.vbr_mode) return false;
    const int rate = bitrates_kbps[h.id][h.bitrate_index];
    return rate == 112 || rate == 128;
}

bool at_32k(const FrameInfo& fi) { return sample_rates_khz[fi.header->id][fi.header->sampling_frequency] == 32.0; }

}  // namespace

double stereo_hole_penalty(const FrameInfo& fi, const EncoderOptions& options, int psy_model, double otherwise) {
    return psy_model != 2 && stereo_low_rate(fi, options) && at_32k(fi) ? kHolePenalty32k : otherwise;
}

unsigned shared_part_tolerance(const FrameInfo& fi, const EncoderOptions& options) {
    if (!stereo_low_rate(fi, options)) return 0;
    const bool most_bits = at_32k(fi) && bitrates_kbps[fi.header->id][fi.header->bitrate_index] == 128;
    return most_bits ? 0 : kSharedPartTolerance;
}

void merge_shared_parts(const ScaleIndices& intensity, ScaleIndices& scalar, ChannelBands& scfsi,
                        const FrameInfo& fi, unsigned tolerance) {
    if (fi.channels != 2 || tolerance == 0) return;
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = fi.joint_bound; sb < fi.sblimit; ++sb) {
            scfsi[ch][sb] = shared_scfsi(intensity, ch, sb, tolerance);
            const int* group = kScaleGroups[scfsi[ch][sb]];
            for (int g = 0; g <= group[2]; ++g) {
                unsigned sum = 0, parts = 0;
                for (int p = 0; p < PARTS; ++p)
                    if (group[p] == g) sum += intensity[ch][p][sb], ++parts;
                for (int p = 0; p < PARTS; ++p)
                    if (group[p] == g) scalar[ch][p][sb] = (sum + parts / 2) / parts;
            }
        }
}

}  // namespace quavrel
