#include "decisions/improved/intensity.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "coding/scale_factors.h"
#include "simd/vectors.h"

#if QUAVREL_AVX2
#include <immintrin.h>
#endif

namespace quavrel {

namespace {

unsigned distance(unsigned a, unsigned b) { return a > b ? a - b : b - a; }

}  // namespace

unsigned shared_scfsi(const ScaleIndices& indices, int ch, int sb, unsigned tolerance) {
    const unsigned s0 = indices[ch][0][sb], s1 = indices[ch][1][sb], s2 = indices[ch][2][sb];
    // The three within the tolerance of each other: all pairs are.
    const bool first = distance(s0, s1) <= tolerance, last = distance(s1, s2) <= tolerance;
    if (first && last && distance(s0, s2) <= tolerance) return 2;
    return first ? 1 : last ? 3 : 0;
}

// The index whose scale factor is nearest to `value` on the dB scale.
unsigned nearest_index_exact(double value) {
    const long i = std::lround(3.0 * (1.0 - std::log2(value)));
    return static_cast<unsigned>(std::clamp<long>(i, 0, MAX_SCALE_INDEX));
}

// The same from the exponent and the mantissa: every octave holds the
// values where its rounding moves to the next index at the same mantissas,
// 2^(1/6), 2^(1/2) and 2^(5/6), so the index is 3 - 3e less the number of
// them below the mantissa. Near one of them (far closer than any rounding of
// the logarithm could move it), and for what is not a normal positive
// number, the logarithm decides.
namespace {
constexpr uint64_t kMantissa = (uint64_t{1} << 52) - 1;
constexpr uint64_t kEdges[3] = {std::bit_cast<uint64_t>(1.122462048309373) & kMantissa,
                                std::bit_cast<uint64_t>(1.4142135623730951) & kMantissa,
                                std::bit_cast<uint64_t>(1.7817974362806785) & kMantissa};
constexpr uint64_t kNear = uint64_t{1} << 32;  // 2^-20 of a mantissa
}  // namespace

unsigned nearest_index(double value) {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    const uint64_t biased = bits >> 52;  // with the sign: negatives come out above 0x7fe
    const uint64_t mantissa = bits & kMantissa;
    const uint64_t d0 = mantissa - kEdges[0] + kNear, d1 = mantissa - kEdges[1] + kNear,
                   d2 = mantissa - kEdges[2] + kNear;
    if (biased - 1 >= 0x7fe || d0 < 2 * kNear || d1 < 2 * kNear || d2 < 2 * kNear) {
        if (!(value > 0.0)) return MAX_SCALE_INDEX;
        return nearest_index_exact(value);
    }
    const int below = (mantissa > kEdges[0]) + (mantissa > kEdges[1]) + (mantissa > kEdges[2]);
    const int i = 3 - 3 * (static_cast<int>(biased) - 1023) - below;
    return static_cast<unsigned>(std::clamp(i, 0, MAX_SCALE_INDEX));
}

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

// Whether any lane is negative: one instruction in the AVX2 build.
QUAVREL_INLINE bool any_negative(simd::v4l v) { return (v[0] | v[1] | v[2] | v[3]) < 0; }
#if QUAVREL_AVX2
inline QUAVREL_TARGET_AVX2 bool any_negative_avx2(const simd::v4l& v) {
    return _mm256_movemask_pd(reinterpret_cast<__m256d>(v)) != 0;
}
#endif

// nearest_index of the four values: what its shortcut settles in the
// vector, the rest by nearest_index.
template <bool kAvx2>
QUAVREL_INLINE simd::v4l nearest_indices(const double (&value)[4]) {
    using simd::v4l;
    v4l bits;
    std::memcpy(&bits, value, sizeof bits);
    // The fields are below 2^53, so the signed comparisons are the unsigned
    // ones. A lane for nearest_index has its sign set in `slow`: the
    // exponent field 0 or above 0x7fe, or the mantissa within kNear of an
    // edge (at least edge - kNear, below edge + kNear).
    const v4l biased = (bits >> 52) & 0xfff;
    const v4l mantissa = bits & static_cast<long long>(kMantissa);
    v4l slow = (biased - 1) | (0x7fe - biased), below = {0, 0, 0, 0};
    for (const uint64_t edge : kEdges) {
        const v4l from = mantissa - static_cast<long long>(edge - kNear);
        const v4l to = mantissa - static_cast<long long>(edge + kNear);
        slow |= to & ~from;
        below -= mantissa > static_cast<long long>(edge);
    }
    v4l i = 3 - 3 * (biased - 1023) - below;
    i &= i >= 0;
    const v4l over = i > MAX_SCALE_INDEX;
    i = (i & ~over) | (over & MAX_SCALE_INDEX);
    bool any;
#if QUAVREL_AVX2
    if constexpr (kAvx2) any = any_negative_avx2(slow);
    else
#endif
        any = any_negative(slow);
    if (any)
        for (int j = 0; j < 4; ++j)
            if (slow[j] < 0) i[j] = nearest_index(value[j]);
    return i;
}

// The direction of parts whose channels carry equal energies (a mono
// source in both): the angle's arguments are then (y > 0, +0), whose atan2
// is the quarter turn whatever y is, so its cos and sin are asked for once.
struct Direction {
    double cos, sin;
};
const Direction& equal_energies() {
    static const Direction d = [] {
        const double angle = 0.5 * std::atan2(1.0, 0.0);
        return Direction{std::cos(angle), std::sin(angle)};
    }();
    return d;
}

// The weights a, b of the shared samples a L + b R of one part from the
// sums of its squares and products.
void principal_mix(double ll, double rr, double lr, double& a, double& b) {
    // The principal direction of (L, R); channels in opposite phase
    // have none with both weights positive, and the louder one is sent.
    a = 0.5;
    b = 0.5;
    if (lr > 0.0) {
        const double x = ll - rr;
        if (x == 0.0 && !std::signbit(x)) {
            const Direction& d = equal_energies();
            a = d.cos;
            b = d.sin;
        } else {
            const double angle = 0.5 * std::atan2(2.0 * lr, x);
            a = std::cos(angle);
            b = std::sin(angle);
        }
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

// One group of four subbands from sb, a lane each, `lanes` of them below
// sblimit (kFull: all four, whose loads need no mask).
template <bool kFull>
QUAVREL_INLINE v4d group(const double* row, int sb, simd::v4l keep) {
    if constexpr (kFull) return simd::load(row + sb);
    else return subbands(row, sb, keep);
}

// No instruction: a running sum is taken as changed here, so that the AVX2
// build adds each term as it is made instead of keeping them all for the end
// (which spilled them to the stack). The sums and their order are the same.
#if QUAVREL_AVX2
inline QUAVREL_TARGET_AVX2 void settle_avx2(v4d& v) { __asm__("" : "+x"(v)); }
#endif
template <bool kAvx2>
QUAVREL_INLINE void settle([[maybe_unused]] v4d& v) {
#if QUAVREL_AVX2
    if constexpr (kAvx2) settle_avx2(v);
#endif
}

template <bool kFull, bool kAvx2>
QUAVREL_INLINE void mix_group(const SubbandSamples& sb_sample, JointSamples& j_sample, JointScale& j_scale, int sb,
                              int lanes, simd::v4l keep, MixEnergies& e) {
    v4d total[2] = {simd::splat(1e-30), simd::splat(1e-30)};
    for (int p = 0; p < PARTS; ++p) {
        v4d ll = {0.0, 0.0, 0.0, 0.0}, rr = ll, lr = ll;
        for (int s = 0; s < SCALE_BLOCK; ++s) {
            const v4d l = group<kFull>(sb_sample[0][p][s], sb, keep), r = group<kFull>(sb_sample[1][p][s], sb, keep);
            const v4d l2 = l * l, r2 = r * r;
            ll += l2;
            rr += r2;
            lr += l * r;
            total[0] += l2;
            total[1] += r2;
            settle<kAvx2>(total[0]);
            settle<kAvx2>(total[1]);
        }
        double sums[3][4], weights[2][4];
        simd::store(sums[0], ll);
        simd::store(sums[1], rr);
        simd::store(sums[2], lr);
        simd::store(e.own[0][p] + sb, ll);
        simd::store(e.own[1][p] + sb, rr);
        for (int j = 0; j < 4; ++j)
            principal_mix(sums[0][j], sums[1][j], sums[2][j], weights[0][j], weights[1][j]);
        // Made from the values, not loaded over four stores.
        const v4d a = {weights[0][0], weights[0][1], weights[0][2], weights[0][3]};
        const v4d b = {weights[1][0], weights[1][1], weights[1][2], weights[1][3]};
        // Past sblimit the mix of the zeros is 0, as those lanes of the
        // stored samples would read. The largest magnitude gives the scale
        // factor index, as scale_factor_indices finds it from the stored
        // samples (the largest is the same in any order).
        v4d mono = {0.0, 0.0, 0.0, 0.0}, peak = mono;
        for (int s = 0; s < SCALE_BLOCK; ++s) {
            const v4d l = group<kFull>(sb_sample[0][p][s], sb, keep), r = group<kFull>(sb_sample[1][p][s], sb, keep);
            const v4d mix = a * l + b * r;
            mono += mix * mix;
            const v4d magnitude = reinterpret_cast<v4d>(reinterpret_cast<simd::v4l>(mix) & 0x7fffffffffffffffLL);
            peak = peak < magnitude ? magnitude : peak;
            if constexpr (kFull) simd::store(j_sample[p][s] + sb, mix);
            else
                for (int j = 0; j < lanes; ++j) j_sample[p][s][sb + j] = lane(mix, j);
        }
        simd::store(e.shared[p] + sb, mono);
        double peaks[4];
        simd::store(peaks, peak);
        for (int j = 0; j < lanes; ++j) j_scale[p][sb + j] = scale_index(peaks[j]);
    }
    simd::store(e.total[0] + sb, total[0]);
    simd::store(e.total[1] + sb, total[1]);
}

// Four subbands at a time, a lane each: every lane's sums run in the order
// of one subband's own. One source for the plain and the AVX2 build.
template <bool kAvx2>
QUAVREL_INLINE void mix_lanes(const SubbandSamples& sb_sample, JointSamples& j_sample, JointScale& j_scale,
                              int from, int sblimit, MixEnergies& e) {
    for (int sb = from; sb < sblimit; sb += 4) {
        const int lanes = std::min(4, sblimit - sb);
        const simd::v4l keep = below_limit(sb, sblimit);
        if (lanes == 4) mix_group<true, kAvx2>(sb_sample, j_sample, j_scale, sb, lanes, keep, e);
        else mix_group<false, kAvx2>(sb_sample, j_sample, j_scale, sb, lanes, keep, e);
    }
}

// The square roots of four values in place, each the correctly rounded one
// (as std::sqrt's): one instruction in the AVX2 build, one by one in the
// plain. (In memory: a vector argument would not pass between the builds.)
struct LaneRoots {
    static constexpr bool kAvx2 = false;
    QUAVREL_INLINE void operator()(double* x) const {
        for (int j = 0; j < 4; ++j) x[j] = std::sqrt(x[j]);
    }
};
#if QUAVREL_AVX2
struct Avx2Roots {
    static constexpr bool kAvx2 = true;
    QUAVREL_TARGET_AVX2 void operator()(double* x) const { _mm256_storeu_pd(x, _mm256_sqrt_pd(_mm256_loadu_pd(x))); }
};
#endif

typedef unsigned v4u __attribute__((vector_size(16)));

// sent_index of four indices at once.
QUAVREL_INLINE v4u sent_indices(v4u index) {
    const v4u max_sent = {MAX_SCALE_INDEX, MAX_SCALE_INDEX, MAX_SCALE_INDEX, MAX_SCALE_INDEX};
    return index > max_sent ? max_sent : index;
}

// Each lane from `a` where `mask` is all ones, else from `b`.
QUAVREL_INLINE simd::v4l select_lanes(simd::v4l mask, simd::v4l a, simd::v4l b) { return (a & mask) | (b & ~mask); }
QUAVREL_INLINE v4d select(simd::v4l mask, v4d a, v4d b) {
    return reinterpret_cast<v4d>((reinterpret_cast<simd::v4l>(a) & mask) | (reinterpret_cast<simd::v4l>(b) & ~mask));
}

template <bool kFull, class Roots, bool kAvx2 = Roots::kAvx2>
QUAVREL_INLINE void intensity_group(const SubbandSamples& sb_sample, const JointSamples& j_sample,
                                    const JointScale& j_scale, const MixEnergies& e, const ScaleIndices& scalar,
                                    int sb, int lanes, simd::v4l keep, IntensityCoding& ic) {
        // Both channels side by side, so that their sums run at once.
        v4d err[2] = {{0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 0.0, 0.0}};
        for (int p = 0; p < PARTS; ++p) {
            // The shared samples' energy (0 past sblimit, as mix_lanes stores
            // it) and scale factor (1 past sblimit, not used).
            const v4d mono = simd::load(e.shared[p] + sb);
            const simd::v4l sounding = mono > 0.0;
            double shared[4] = {1.0, 1.0, 1.0, 1.0};
            if constexpr (kFull) {
                v4u given;
                std::memcpy(&given, j_scale[p] + sb, sizeof given);
                const v4u sent = sent_indices(given);
                for (int j = 0; j < 4; ++j) shared[j] = scale_factor_values[sent[j]];
            } else {
                for (int j = 0; j < lanes; ++j) shared[j] = scale_factor_values[sent_index(j_scale[p][sb + j])];
            }
            const v4d shared_scale = {shared[0], shared[1], shared[2], shared[3]};
            v4d gain[2];
            for (int ch = 0; ch < 2; ++ch) {
                // sqrt(own / mono) times the shared factor; a lane of silent
                // shared samples or past sblimit holds 1, not used.
                const v4d ratio = select(sounding, simd::load(e.own[ch][p] + sb) / mono, simd::splat(1.0));
                double root[4];
                simd::store(root, ratio);
                Roots()(root);
                const v4d value = select(sounding, simd::load(root) * shared_scale, simd::splat(1.0));
                double values[4];
                simd::store(values, value);
                // (Past sblimit the values are 1, which the shortcut settles.)
                const simd::v4l index = nearest_indices<kAvx2>(values);
                // The gain of each lane, scale_factor_values[channel's] /
                // scale_factor_values[shared] (0 past sblimit).
                double own[4] = {0.0, 0.0, 0.0, 0.0};
                if constexpr (kFull) {
                    v4u given;
                    std::memcpy(&given, scalar[ch][p] + sb, sizeof given);
                    const v4u k = __builtin_convertvector(
                        select_lanes(sounding, index, __builtin_convertvector(given, simd::v4l)), v4u);
                    std::memcpy(ic.scale[ch][p] + sb, &k, sizeof k);
                    const v4u sent = sent_indices(k);
                    for (int j = 0; j < 4; ++j) own[j] = scale_factor_values[sent[j]];
                } else {
                    for (int j = 0; j < lanes; ++j) {
                        const unsigned k = sounding[j] ? static_cast<unsigned>(index[j]) : scalar[ch][p][sb + j];
                        ic.scale[ch][p][sb + j] = k;
                        own[j] = scale_factor_values[sent_index(k)];
                    }
                }
                gain[ch] = v4d{own[0], own[1], own[2], own[3]} / shared_scale;
            }
            for (int s = 0; s < SCALE_BLOCK; ++s) {
                const v4d m = group<kFull>(j_sample[p][s], sb, keep);
                for (int ch = 0; ch < 2; ++ch) {
                    const v4d x = group<kFull>(sb_sample[ch][p][s], sb, keep);
                    const v4d d = x - gain[ch] * m;
                    err[ch] += d * d;
                    settle<kAvx2>(err[ch]);
                }
            }
        }
        for (int ch = 0; ch < 2; ++ch) {
            const v4d relative = err[ch] / simd::load(e.total[ch] + sb);
            for (int j = 0; j < lanes; ++j) ic.error[ch][sb + j] = lane(relative, j);
        }
}

template <class Roots>
QUAVREL_INLINE void intensity_lanes(const SubbandSamples& sb_sample, const JointSamples& j_sample,
                                    const JointScale& j_scale, const MixEnergies& e, const ScaleIndices& scalar,
                                    int from, int sblimit, IntensityCoding& ic) {
    // Four subbands at a time, as mix_lanes.
    for (int sb = from; sb < sblimit; sb += 4) {
        const int lanes = std::min(4, sblimit - sb);
        const simd::v4l keep = below_limit(sb, sblimit);
        if (lanes == 4) intensity_group<true, Roots>(sb_sample, j_sample, j_scale, e, scalar, sb, lanes, keep, ic);
        else intensity_group<false, Roots>(sb_sample, j_sample, j_scale, e, scalar, sb, lanes, keep, ic);
    }
}

void mix_plain(const SubbandSamples& sb_sample, JointSamples& j_sample, JointScale& j_scale, int from, int sblimit,
               MixEnergies& e) {
    mix_lanes<false>(sb_sample, j_sample, j_scale, from, sblimit, e);
}
void intensity_plain(const SubbandSamples& sb_sample, const JointSamples& j_sample, const JointScale& j_scale,
                     const MixEnergies& e, const ScaleIndices& scalar, int from, int sblimit, IntensityCoding& ic) {
    intensity_lanes<LaneRoots>(sb_sample, j_sample, j_scale, e, scalar, from, sblimit, ic);
}
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 void mix_avx2(const SubbandSamples& sb_sample, JointSamples& j_sample, JointScale& j_scale,
                                  int from, int sblimit, MixEnergies& e) {
    mix_lanes<true>(sb_sample, j_sample, j_scale, from, sblimit, e);
}
QUAVREL_TARGET_AVX2 void intensity_avx2(const SubbandSamples& sb_sample, const JointSamples& j_sample,
                                        const JointScale& j_scale, const MixEnergies& e, const ScaleIndices& scalar,
                                        int from, int sblimit, IntensityCoding& ic) {
    intensity_lanes<Avx2Roots>(sb_sample, j_sample, j_scale, e, scalar, from, sblimit, ic);
}
#endif

}  // namespace

void shared_signal(const SubbandSamples& sb_sample, JointSamples& j_sample, JointScale& j_scale, int from,
                   int sblimit, MixEnergies& energies) {
#if QUAVREL_AVX2
    if (simd::avx2()) mix_avx2(sb_sample, j_sample, j_scale, from, sblimit, energies);
    else
#endif
        mix_plain(sb_sample, j_sample, j_scale, from, sblimit, energies);
}

void estimate_intensity(const SubbandSamples& sb_sample, const JointSamples& j_sample, const JointScale& j_scale,
                        const MixEnergies& energies, const ScaleIndices& scalar, int from, int sblimit,
                        IntensityCoding& ic) {
#if QUAVREL_AVX2
    if (simd::avx2()) intensity_avx2(sb_sample, j_sample, j_scale, energies, scalar, from, sblimit, ic);
    else
#endif
        intensity_plain(sb_sample, j_sample, j_scale, energies, scalar, from, sblimit, ic);
}

void intensity_scale_factors(const ScaleIndices& intensity, ScaleIndices& scalar, ChannelBands& scfsi,
                             const FrameInfo& fi) {
    if (fi.channels != 2) return;
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = fi.joint_bound; sb < fi.sblimit; ++sb) {
            for (int p = 0; p < PARTS; ++p) scalar[ch][p][sb] = intensity[ch][p][sb];
            scfsi[ch][sb] = equal_parts_scfsi(intensity, ch, sb);
        }
}

}  // namespace quavrel
