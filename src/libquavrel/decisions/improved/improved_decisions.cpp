#include "decisions/improved/improved_decisions.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "coding/bit_allocation.h"
#include "filterbank/simd.h"

#if QUAVREL_AVX2
#include <immintrin.h>
#endif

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
constexpr int kStereoChoice = 4;

inline unsigned sent(unsigned index) { return index > MAX_SCALE_INDEX ? MAX_SCALE_INDEX : index; }

inline bool shared_band(const FrameInfo& fi, int sb) { return fi.channels == 2 && sb >= fi.joint_bound; }

// Whether the stream is coded at the low rates of kLowRatePerChannel (MPEG-1
// only; a VBR stream never is).
bool low_rate(const FrameInfo& fi, const EncoderOptions& options) {
    const FrameHeader& h = *fi.header;
    return h.id == 1 && !options.vbr_mode && bitrate[h.id][h.bitrate_index] <= kLowRatePerChannel * fi.channels;
}

// Width of subband sb in critical bands (Bark).
double critical_bands(int sb, const FrameInfo& fi) {
    const double width = s_freq[fi.header->id][fi.header->sampling_frequency] * 1000.0 / SBLIMIT / 2.0;
    auto bark = [](double f) { return 13.0 * std::atan(0.00076 * f) + 3.5 * std::atan(f * f / (7500.0 * 7500.0)); };
    return bark((sb + 1) * width) - bark(sb * width);
}

// Selection information that shares a scale factor only between equal indices.
unsigned equal_parts_scfsi(const ScaleIndices& indices, int ch, int sb) {
    const unsigned s0 = indices[ch][0][sb], s1 = indices[ch][1][sb], s2 = indices[ch][2][sb];
    if (s0 == s1) return s1 == s2 ? 2 : 1;
    return s1 == s2 ? 3 : 0;
}

// The index whose scale factor is nearest to `value` on the dB scale.
unsigned nearest_index_exact(double value) {
    const long i = std::lround(3.0 * (1.0 - std::log2(value)));
    return static_cast<unsigned>(std::clamp<long>(i, 0, MAX_SCALE_INDEX));
}

// The same from the values where its rounding moves to the next index: the
// index is the number of them above `value`. Near one of them (far closer
// than any rounding of the logarithm could move it) the logarithm decides.
unsigned nearest_index(double value) {
    if (!(value > 0.0)) return MAX_SCALE_INDEX;
    // Rising: edge[m] = 2^(1 - (2k + 1) / 6) for k = MAX_SCALE_INDEX - 1 - m.
    static const auto edge = [] {
        std::array<double, MAX_SCALE_INDEX> e{};
        for (int m = 0; m < MAX_SCALE_INDEX; ++m)
            e[static_cast<size_t>(m)] = std::pow(2.0, 1.0 - (2.0 * (MAX_SCALE_INDEX - 1 - m) + 1.0) / 6.0);
        return e;
    }();
    // The first edge above value: edges below 2^e, e the exponent of value, lie below it.
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const int from = 6 * (static_cast<int>(bits >> 52 & 0x7ff) - 1023) + 118;  // the first edge from 2^e on, doubled
    auto above = edge.begin() + std::clamp(from / 2, 0, MAX_SCALE_INDEX);
    while (above != edge.end() && *above <= value) ++above;
    constexpr double kNear = 1e-6;
    if (!std::isfinite(value) || (above != edge.end() && *above * (1.0 - kNear) <= value) ||
        (above != edge.begin() && value <= above[-1] * (1.0 + kNear)))
        return nearest_index_exact(value);
    return static_cast<unsigned>(edge.end() - above);
}

// A normalised sample as the decoder rebuilds it from `steps` levels (the
// quantizer picks the nearest level; beyond the scale factor it clips).
double dequantized(double x, double steps) {
    x = std::clamp(x, -1.0, 1.0);
    const double level = std::min(steps - 1.0, std::floor((x + 1.0) * steps / 2.0));
    return (2.0 * level - steps + 1.0) / steps;
}

// Squared error of quantizing `samples` (of one subband) with `steps` levels
// under scale factor `scale`.
double quantization_error(const double* samples, int count, int stride, double steps, double scale) {
    double err = 0.0;
    for (int i = 0; i < count; ++i) {
        const double v = samples[i * stride];
        const double d = v - dequantized(v / scale, steps) * scale;
        err += d * d;
    }
    return err;
}

// 10^(x/10) of each signal-to-mask ratio, found once for the frame's choices.
struct MaskRatios {
    double linear[MAX_CHANNELS][SBLIMIT];
    MaskRatios(const BandValues& smr, const FrameInfo& fi) {
        for (int ch = 0; ch < fi.channels; ++ch)
            for (int sb = 0; sb < fi.sblimit; ++sb) linear[ch][sb] = std::pow(10.0, smr[ch][sb] / 10.0);
    }
};

// The noise of quantizer class q relative to the signal, 10^(-snr[q + 1]/10).
double class_noise(unsigned q) {
    static const auto table = [] {
        std::array<double, 17> t{};
        for (int k = 0; k < 17; ++k) t[static_cast<size_t>(k)] = std::pow(10.0, -snr[k + 1] / 10.0);
        return t;
    }();
    return table[q];
}

#if QUAVREL_AVX2
// quantization_error of the three parts of subband sb (lanes 0 to 2) under
// the scales of scale[k], for k 0 and 1: each lane's arithmetic is
// dequantized's and the sum's, in their order.
QUAVREL_TARGET_AVX2 void part_errors_avx2(const double (*parts)[SCALE_BLOCK][SBLIMIT], int sb, double steps,
                                          const double (*scale)[4], double (*err)[4]) {
    const __m256d one = _mm256_set1_pd(1.0), minus_one = _mm256_set1_pd(-1.0), half = _mm256_set1_pd(0.5);
    const __m256d n = _mm256_set1_pd(steps), top = _mm256_set1_pd(steps - 1.0), two = _mm256_set1_pd(2.0);
    const __m256d sc[2] = {_mm256_load_pd(scale[0]), _mm256_load_pd(scale[1])};
    __m256d e[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    for (int s = 0; s < SCALE_BLOCK; ++s) {
        const __m256d v = _mm256_setr_pd(parts[0][s][sb], parts[1][s][sb], parts[2][s][sb], 0.0);
        for (int k = 0; k < 2; ++k) {
            __m256d x = _mm256_div_pd(v, sc[k]);
            // std::clamp(x, -1, 1), NaN kept.
            x = _mm256_blendv_pd(x, one, _mm256_cmp_pd(one, x, _CMP_LT_OQ));
            x = _mm256_blendv_pd(x, minus_one, _mm256_cmp_pd(x, minus_one, _CMP_LT_OQ));
            // Halving is exact: (x + 1) * steps / 2.
            const __m256d f = _mm256_floor_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_add_pd(x, one), n), half));
            // std::min(steps - 1, f).
            const __m256d level = _mm256_blendv_pd(top, f, _mm256_cmp_pd(f, top, _CMP_LT_OQ));
            const __m256d r = _mm256_div_pd(_mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(two, level), n), one), n);
            const __m256d d = _mm256_sub_pd(v, _mm256_mul_pd(r, sc[k]));
            e[k] = _mm256_add_pd(e[k], _mm256_mul_pd(d, d));
        }
    }
    _mm256_store_pd(err[0], e[0]);
    _mm256_store_pd(err[1], e[1]);
}
#endif

// What noise_to_mask gives at least for any codes with the bound of `fi`:
// each shared subband's term is at least the smaller of its uncoded term and
// its intensity error's, the others at least 0. Summed in noise_to_mask's
// order, each term no larger than its own, the rounded sum is no larger
// than noise_to_mask's either.
double least_noise_to_mask(const MaskRatios& masks, const IntensityCoding& ic, double intensity_weight,
                           const FrameInfo& fi) {
    double sum = 0.0;
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = std::max(fi.joint_bound, 0); sb < fi.sblimit; ++sb) {
            const double signal_to_mask = masks.linear[ch][sb];
            sum += std::min(signal_to_mask, (intensity_weight * ic.error[ch][sb]) * signal_to_mask);
        }
    return sum;
}

// Estimated noise-to-mask ratio of a frame coded with `codes`, summed over
// channels and subbands.
double noise_to_mask(const MaskRatios& masks, const ChannelBands& codes, const IntensityCoding& ic,
                     double intensity_weight, const FrameInfo& fi) {
    double sum = 0.0;
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = 0; sb < fi.sblimit; ++sb) {
            const double signal_to_mask = masks.linear[ch][sb];
            if (codes[ch][sb] == 0) {
                sum += signal_to_mask;
                continue;
            }
            double noise = class_noise(fi.entry(sb, static_cast<int>(codes[ch][sb])).quant);
            if (shared_band(fi, sb)) noise += intensity_weight * ic.error[ch][sb];
            sum += noise * signal_to_mask;
        }
    return sum;
}

}  // namespace

namespace {

using simd::v4d;

// Which of the four subbands from sb on lie below sblimit (all ones) and
// which not (zero).
QUAVREL_INLINE simd::v4l below_limit(int sb, int sblimit) {
    const simd::v4l lane = {0, 1, 2, 3};
    return lane < static_cast<long long>(sblimit - sb);
}

// Subbands sb..sb+3 of a row (sb + 4 <= SBLIMIT), those from sblimit up 0
// whatever the row holds there.
QUAVREL_INLINE v4d subbands(const double* row, int sb, simd::v4l keep) {
    return reinterpret_cast<v4d>(reinterpret_cast<simd::v4l>(simd::load(row + sb)) & keep);
}

QUAVREL_INLINE double lane(v4d v, int j) {
    double x[4];
    simd::store(x, v);
    return x[j];
}

// The weights a, b of the shared samples a L + b R of one part from the
// sums of its squares and products.
void principal_mix(double ll, double rr, double lr, double& a, double& b) {
    // The principal direction of (L, R); channels in opposite phase
    // have none with both weights positive, and the louder one is sent.
    a = 0.5;
    b = 0.5;
    if (lr > 0.0) {
        const double angle = 0.5 * std::atan2(2.0 * lr, ll - rr);
        a = std::cos(angle);
        b = std::sin(angle);
        const double sum = a + b;
        a /= sum;
        b /= sum;
    } else if (ll + rr > 0.0) {
        a = ll >= rr ? 1.0 : 0.0;
        b = 1.0 - a;
    }
}

}  // namespace

namespace {

// Four subbands at a time, a lane each: every lane's sums run in the order
// of one subband's own. One source for the plain and the AVX2 build.
QUAVREL_INLINE void mix_lanes(const SubbandSamples& sb_sample, JointSamples& j_sample, int sblimit) {
    for (int sb = 0; sb < sblimit; sb += 4) {
        const int lanes = std::min(4, sblimit - sb);
        const simd::v4l keep = below_limit(sb, sblimit);
        for (int p = 0; p < PARTS; ++p) {
            v4d ll = {0.0, 0.0, 0.0, 0.0}, rr = ll, lr = ll;
            for (int s = 0; s < SCALE_BLOCK; ++s) {
                const v4d l = subbands(sb_sample[0][p][s], sb, keep), r = subbands(sb_sample[1][p][s], sb, keep);
                ll += l * l;
                rr += r * r;
                lr += l * r;
            }
            double sums[3][4], weights[2][4];
            simd::store(sums[0], ll);
            simd::store(sums[1], rr);
            simd::store(sums[2], lr);
            for (int j = 0; j < 4; ++j) principal_mix(sums[0][j], sums[1][j], sums[2][j], weights[0][j], weights[1][j]);
            const v4d a = simd::load(weights[0]), b = simd::load(weights[1]);
            for (int s = 0; s < SCALE_BLOCK; ++s) {
                const v4d l = subbands(sb_sample[0][p][s], sb, keep), r = subbands(sb_sample[1][p][s], sb, keep);
                const v4d mix = a * l + b * r;
                if (lanes == 4) simd::store(j_sample[p][s] + sb, mix);
                else
                    for (int j = 0; j < lanes; ++j) j_sample[p][s][sb + j] = lane(mix, j);
            }
        }
    }
}

QUAVREL_INLINE void intensity_lanes(const SubbandSamples& sb_sample, const JointSamples& j_sample,
                                    const JointScale& j_scale, const ScaleIndices& scalar, int sblimit,
                                    IntensityCoding& ic) {
    // Four subbands at a time, as mix_lanes.
    for (int sb = 0; sb < sblimit; sb += 4) {
        const int lanes = std::min(4, sblimit - sb);
        const simd::v4l keep = below_limit(sb, sblimit);
        for (int p = 0; p < PARTS; ++p) {
            v4d mono = {0.0, 0.0, 0.0, 0.0}, own[2] = {mono, mono};
            for (int s = 0; s < SCALE_BLOCK; ++s) {
                const v4d m = subbands(j_sample[p][s], sb, keep);
                mono += m * m;
                for (int ch = 0; ch < 2; ++ch) {
                    const v4d x = subbands(sb_sample[ch][p][s], sb, keep);
                    own[ch] += x * x;
                }
            }
            double m[4], o[2][4];
            simd::store(m, mono);
            simd::store(o[0], own[0]);
            simd::store(o[1], own[1]);
            for (int j = 0; j < lanes; ++j)
                for (int ch = 0; ch < 2; ++ch)
                    ic.scale[ch][p][sb + j] =
                        m[j] > 0.0 ? nearest_index(std::sqrt(o[ch][j] / m[j]) * multiple[sent(j_scale[p][sb + j])])
                                   : scalar[ch][p][sb + j];
        }
        for (int ch = 0; ch < 2; ++ch) {
            v4d err = {0.0, 0.0, 0.0, 0.0}, energy = simd::splat(1e-30);
            for (int p = 0; p < PARTS; ++p) {
                double g[4] = {0.0, 0.0, 0.0, 0.0};
                for (int j = 0; j < lanes; ++j)
                    g[j] = multiple[sent(ic.scale[ch][p][sb + j])] / multiple[sent(j_scale[p][sb + j])];
                const v4d gain = simd::load(g);
                for (int s = 0; s < SCALE_BLOCK; ++s) {
                    const v4d x = subbands(sb_sample[ch][p][s], sb, keep);
                    const v4d d = x - gain * subbands(j_sample[p][s], sb, keep);
                    err += d * d;
                    energy += x * x;
                }
            }
            const v4d relative = err / energy;
            for (int j = 0; j < lanes; ++j) ic.error[ch][sb + j] = lane(relative, j);
        }
    }
}

void mix_plain(const SubbandSamples& sb_sample, JointSamples& j_sample, int sblimit) {
    mix_lanes(sb_sample, j_sample, sblimit);
}
void intensity_plain(const SubbandSamples& sb_sample, const JointSamples& j_sample, const JointScale& j_scale,
                     const ScaleIndices& scalar, int sblimit, IntensityCoding& ic) {
    intensity_lanes(sb_sample, j_sample, j_scale, scalar, sblimit, ic);
}
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 void mix_avx2(const SubbandSamples& sb_sample, JointSamples& j_sample, int sblimit) {
    mix_lanes(sb_sample, j_sample, sblimit);
}
QUAVREL_TARGET_AVX2 void intensity_avx2(const SubbandSamples& sb_sample, const JointSamples& j_sample,
                                        const JointScale& j_scale, const ScaleIndices& scalar, int sblimit,
                                        IntensityCoding& ic) {
    intensity_lanes(sb_sample, j_sample, j_scale, scalar, sblimit, ic);
}
#endif

}  // namespace

void shared_signal(const SubbandSamples& sb_sample, JointSamples& j_sample, JointScale& j_scale, int sblimit) {
#if QUAVREL_AVX2
    if (simd::avx2()) mix_avx2(sb_sample, j_sample, sblimit);
    else
#endif
        mix_plain(sb_sample, j_sample, sblimit);
    scale_factor_calc(&j_sample, &j_scale, 1, sblimit);
}

void intensity_coding(const SubbandSamples& sb_sample, const JointSamples& j_sample, const JointScale& j_scale,
                      const ScaleIndices& scalar, int sblimit, IntensityCoding& ic) {
#if QUAVREL_AVX2
    if (simd::avx2()) intensity_avx2(sb_sample, j_sample, j_scale, scalar, sblimit, ic);
    else
#endif
        intensity_plain(sb_sample, j_sample, j_scale, scalar, sblimit, ic);
}

void intensity_pattern(const ScaleIndices& intensity, ScaleIndices& scalar, ChannelBands& scfsi,
                       const FrameInfo& fi) {
    if (fi.channels != 2) return;
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = fi.joint_bound; sb < fi.sblimit; ++sb) {
            for (int p = 0; p < PARTS; ++p) scalar[ch][p][sb] = intensity[ch][p][sb];
            scfsi[ch][sb] = equal_parts_scfsi(intensity, ch, sb);
        }
}

void improved_a_bit_allocation(const BandValues& smr, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                               int* budget, FrameInfo& fi, double hole, AllocationMemo* memo, int slot) {
    hole_bit_allocation(smr, scfsi, bit_alloc, budget, fi, hole, memo, slot);
}

double hole_penalty(const FrameInfo& fi, int psy_model) {
    const FrameHeader& h = *fi.header;
    if (h.id != 1) return 0.0;
    if (psy_model == 2) return kHolePenaltyModel2;
    const bool less = s_freq[h.id][h.sampling_frequency] == 32.0 ||
                      bitrate[h.id][h.bitrate_index] > kHoleRatePerChannel * fi.channels;
    return less ? kHolePenaltyLess : kHolePenalty;
}

void improved_smr(const BandValues& ltmin, const FrameInfo& fi, const EncoderOptions& options, BandValues& smr) {
    const bool low = low_rate(fi, options);
    for (int sb = 0; sb < SBLIMIT; ++sb) {
        const double boost = low ? std::max(0.0, 10.0 * std::log10(critical_bands(sb, fi)))
                                 : sb < kLowBands ? kLowBandBoost : 0.0;
        for (int ch = 0; ch < MAX_CHANNELS; ++ch) smr[ch][sb] = ltmin[ch][sb] + boost;
    }
}

double intensity_weight(const FrameInfo& fi, const EncoderOptions& options) {
    const bool lower = low_rate(fi, options) &&
                       bitrate[fi.header->id][fi.header->bitrate_index] >= kLowIntensityRatePerChannel * fi.channels;
    return lower ? kIntensityWeightLowRate : kIntensityWeight;
}

void improved_bit_allocation(const BandValues& ltmin, const IntensityCoding& ic, ScaleIndices& scalar,
                             ChannelBands& scfsi, ChannelBands& bit_alloc, int* budget, FrameInfo& fi,
                             const EncoderOptions& options, int psy_model, FrameBudget* frame_budget,
                             AllocationMemo* memo) {
    const double hole = hole_penalty(fi, psy_model);
    const double weight = intensity_weight(fi, options);
    BandValues smr;
    improved_smr(ltmin, fi, options, smr);

    FrameHeader& h = *fi.header;
    // The allocation of the choice taken, which the frame keeps unless VBR
    // changes its budget: the selection information it was made with is the
    // frame's.
    ChannelBands best;
    int best_left = 0;
    bool have_best = false;
    if (fi.configured_mode == MPG_MD_JOINT_STEREO) {
        int choice = kStereoChoice;
        if (fi.channels == 2) {
            // Each choice is allocated with the selection information it would be sent with.
            const MaskRatios masks(smr, fi);
            double least = 0.0;
            ChannelBands trial, codes;
            std::memcpy(trial, scfsi, sizeof trial);
            // The bounds fall from choice to choice: each shares the subbands
            // of the one before and those from its bound up to there.
            int shared_from = fi.sblimit;
            for (int m = kStereoChoice; m >= 1; --m) {
                fi.joint_bound = m == kStereoChoice ? fi.sblimit : js_bound(m);
                for (int ch = 0; ch < 2; ++ch)
                    for (int sb = fi.joint_bound; sb < shared_from; ++sb) trial[ch][sb] = equal_parts_scfsi(ic.scale, ch, sb);
                shared_from = std::min(shared_from, fi.joint_bound);
                // A choice that cannot come below the least noise so far is not allocated.
                if (m != kStereoChoice && !(least_noise_to_mask(masks, ic, weight, fi) < least)) continue;
                int bits = *budget;
                improved_a_bit_allocation(smr, trial, codes, &bits, fi, hole, memo, m);
                const double noise = noise_to_mask(masks, codes, ic, weight, fi);
                if (m == kStereoChoice || noise < least) {
                    least = noise;
                    choice = m;
                    std::memcpy(best, codes, sizeof best);
                    best_left = bits;
                }
            }
            have_best = true;
        }
        if (choice == kStereoChoice) {
            h.mode = MPG_MD_STEREO;
            h.mode_extension = 0;
            fi.joint_bound = fi.sblimit;
        } else {
            h.mode = MPG_MD_JOINT_STEREO;
            h.mode_extension = choice;
            fi.joint_bound = js_bound(choice);
            intensity_pattern(ic.scale, scalar, scfsi, fi);
        }
    }
    if (options.vbr_mode == 1) {
        vbr_bitrate(ltmin, scfsi, budget, fi, options, *frame_budget);
    } else if (have_best) {
        std::memcpy(bit_alloc, best, sizeof best);
        *budget = best_left;
        return;
    }
    improved_a_bit_allocation(smr, scfsi, bit_alloc, budget, fi, hole, memo, 0);
}

void refine_scale_factors(SubbandSamples& sb_sample, const JointSamples& j_sample, const JointScale& j_scale,
                          ScaleIndices& scalar, const ChannelBands& scfsi, const ChannelBands& bit_alloc,
                          const FrameInfo& fi) {
    // Parts that share one transmitted scale factor, by scfsi: part -> group.
    static const int kGroups[4][PARTS] = {{0, 1, 2}, {0, 0, 1}, {0, 0, 0}, {0, 1, 1}};
    const int own_bands = std::min(fi.joint_bound, fi.sblimit);
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = 0; sb < own_bands; ++sb) {
            if (!bit_alloc[ch][sb]) continue;
            const double steps = fi.entry(sb, static_cast<int>(bit_alloc[ch][sb])).steps;
            const int* group = kGroups[scfsi[ch][sb]];
            // Each part's squared error under its group's scale factor (k 0)
            // and the next smaller one (k 1); a group that keeps its factor
            // has scale 1 in its lanes, and they are not used.
            alignas(32) double scale[2][4] = {{1.0, 1.0, 1.0, 1.0}, {1.0, 1.0, 1.0, 1.0}};
            for (int p = 0; p < PARTS; ++p) {
                const int first = static_cast<int>(std::find(group, group + PARTS, group[p]) - group);
                const unsigned index = sent(scalar[ch][first][sb]);
                if (index >= MAX_SCALE_INDEX) continue;
                scale[0][p] = multiple[index];
                scale[1][p] = multiple[index + 1];
            }
            alignas(32) double part_err[2][4];
#if QUAVREL_AVX2
            if (simd::avx2()) part_errors_avx2(sb_sample[ch], sb, steps, scale, part_err);
            else
#endif
                for (int k = 0; k < 2; ++k)
                    for (int p = 0; p < PARTS; ++p)
                        part_err[k][p] =
                            quantization_error(&sb_sample[ch][p][0][sb], SCALE_BLOCK, SBLIMIT, steps, scale[k][p]);
            for (int g = 0; g <= group[2]; ++g) {
                const int first = static_cast<int>(std::find(group, group + PARTS, g) - group);
                const unsigned index = sent(scalar[ch][first][sb]);
                if (index >= MAX_SCALE_INDEX) continue;
                double err[2] = {0.0, 0.0};
                for (int k = 0; k < 2; ++k)
                    for (int p = first; p < PARTS && group[p] == g; ++p) err[k] += part_err[k][p];
                if (!(err[1] < err[0] * (1.0 - 1e-9))) continue;
                const double scale = multiple[index + 1];
                for (int p = first; p < PARTS && group[p] == g; ++p) {
                    scalar[ch][p][sb] = index + 1;
                    for (int s = 0; s < SCALE_BLOCK; ++s)
                        sb_sample[ch][p][s][sb] = std::clamp(sb_sample[ch][p][s][sb], -scale, scale);
                }
            }
        }

    if (fi.channels != 2) return;
    for (int sb = fi.joint_bound; sb < fi.sblimit; ++sb) {
        if (!bit_alloc[0][sb]) continue;
        // Energy of the shared samples as the decoder rebuilds them, before its
        // scaling by each channel's factor.
        const double steps = fi.entry(sb, static_cast<int>(bit_alloc[0][sb])).steps;
        double rebuilt[PARTS] = {0.0, 0.0, 0.0};
        for (int p = 0; p < PARTS; ++p) {
            const double scale = multiple[sent(j_scale[p][sb])];
            for (int s = 0; s < SCALE_BLOCK; ++s) {
                const double r = dequantized(j_sample[p][s][sb] / scale, steps);
                rebuilt[p] += r * r;
            }
        }
        for (int ch = 0; ch < 2; ++ch) {
            const int* group = kGroups[scfsi[ch][sb]];
            for (int g = 0; g <= group[2]; ++g) {
                double own = 0.0, shared = 0.0;
                for (int p = 0; p < PARTS; ++p) {
                    if (group[p] != g) continue;
                    for (int s = 0; s < SCALE_BLOCK; ++s) own += sb_sample[ch][p][s][sb] * sb_sample[ch][p][s][sb];
                    shared += rebuilt[p];
                }
                if (own <= 0.0 || shared <= 0.0) continue;
                const unsigned index = nearest_index(std::sqrt(own / shared));
                for (int p = 0; p < PARTS; ++p)
                    if (group[p] == g) scalar[ch][p][sb] = index;
            }
        }
    }
}

}  // namespace quavrel
