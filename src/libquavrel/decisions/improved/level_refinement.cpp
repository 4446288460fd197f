#include "decisions/improved/level_refinement.h"

#include <algorithm>
#include <cmath>

#include "coding/scale_factors.h"
#include "decisions/improved/rebuilt_samples.h"

namespace quavrel {

namespace {

// With few levels the factor of least squared error puts most samples on the
// zero level, and the subband is heard quieter than it is, a dull, hollow
// sound: where the bits are fewest a factor up to two steps smaller, which
// keeps the level closer, is worth more than the error it adds (measured on
// music and speech in one channel at 64 to 96 kbps with both models; only
// the error and one step, or two steps by the error alone, measured worse;
// in stereo the shared subbands set their own level).
constexpr double kLevelWeight = 0.4;
constexpr unsigned kSmallerSteps = 2;
constexpr int kLevelRate = 96;


}  // namespace

bool keeps_level(const FrameInfo& fi, const EncoderOptions& options) {
    const FrameHeader& h = *fi.header;
    return fi.channels == 1 && h.id == 1 && !options.vbr_mode && bitrates_kbps[h.id][h.bitrate_index] <= kLevelRate;
}

void refine_kept_level(SubbandSamples& sb_sample, ScaleIndices& scalar, const ChannelBands& scfsi,
                       const ChannelBands& bit_alloc, const FrameInfo& fi) {
    for (int sb = 0; sb < fi.sblimit; ++sb) {
        if (!bit_alloc[0][sb]) continue;
        const double steps = fi.entry(sb, static_cast<int>(bit_alloc[0][sb])).steps;
        const int* group = kScaleGroups[scfsi[0][sb]];
        for (int g = 0; g <= group[2]; ++g) {
            const int first = static_cast<int>(std::find(group, group + PARTS, g) - group);
            const unsigned index = sent_index(scalar[0][first][sb]);
            double least = INFINITY;
            unsigned taken = 0;
            for (unsigned k = 0; k <= kSmallerSteps && index + k < MAX_SCALE_INDEX; ++k) {
                const double scale = scale_factor_values[index + k];
                double err = 0.0, energy = 0.0, rebuilt = 0.0;
                for (int p = first; p < PARTS && group[p] == g; ++p)
                    for (int s = 0; s < SCALE_BLOCK; ++s) {
                        const double x = sb_sample[0][p][s][sb];
                        const double r = dequantized(x / scale, steps) * scale;
                        err += (x - r) * (x - r);
                        energy += x * x;
                        rebuilt += r * r;
                    }
                const double cost = err + kLevelWeight * std::abs(energy - rebuilt);
                if (cost < least) {
                    least = cost;
                    taken = k;
                }
            }
            if (taken == 0) continue;
            const double scale = scale_factor_values[index + taken];
            for (int p = first; p < PARTS && group[p] == g; ++p) {
                scalar[0][p][sb] = index + taken;
                for (int s = 0; s < SCALE_BLOCK; ++s)
                    sb_sample[0][p][s][sb] = std::clamp(sb_sample[0][p][s][sb], -scale, scale);
            }
        }
    }
}

}  // namespace quavrel
