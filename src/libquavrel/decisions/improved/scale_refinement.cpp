#include "decisions/improved/scale_refinement.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "coding/scale_factors.h"
#include "decisions/improved/rebuilt_samples.h"
#include "decisions/improved/intensity.h"
#include "simd/vectors.h"

#if QUAVREL_AVX2
#include <immintrin.h>
#endif

namespace quavrel {

namespace {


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

// Whether the parts [first, end) of a subband, rebuilt from `steps` levels
// under scale factor index + 1, have an energy no further from theirs than
// under index.
bool energy_kept(const double (*parts)[SCALE_BLOCK][SBLIMIT], int sb, int first, int end, double steps,
                 unsigned index) {
    const double lower = scale_factor_values[index + 1], scale = scale_factor_values[index];
    double own = 0.0, as_was = 0.0, lowered = 0.0;
    for (int p = first; p < end; ++p)
        for (int s = 0; s < SCALE_BLOCK; ++s) {
            const double v = parts[p][s][sb];
            const double r0 = dequantized(v / scale, steps) * scale, r1 = dequantized(v / lower, steps) * lower;
            own += v * v;
            as_was += r0 * r0;
            lowered += r1 * r1;
        }
    return !(std::abs(lowered - own) > std::abs(as_was - own));
}

using Lanes4 = RefinementLanes;

// quantization_error of each part of the active lanes' subbands under
// scale[k], for k 0 and 1, into err[k][part][lane] (0 in the other lanes).
void part_errors_plain(const double (*parts)[SCALE_BLOCK][SBLIMIT], int sb0, const Lanes4& l,
                       double (*err)[PARTS][4]) {
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 2; ++k)
            for (int p = 0; p < PARTS; ++p)
                err[k][p][j] = l.active[j] ? quantization_error(&parts[p][0][sb0 + j], SCALE_BLOCK, SBLIMIT,
                                                                l.steps[j], l.scale[k][p][j])
                                           : 0.0;
}

// The energy of the shared samples as the decoder rebuilds them (before its
// scaling by each channel's factor) per part, with scale[0][part]: the
// quantization of the shared samples.
void rebuilt_energies_plain(const JointSamples& j_sample, int sb0, const Lanes4& l, double (*rebuilt)[4]) {
    for (int j = 0; j < 4; ++j) {
        if (!l.active[j]) continue;
        for (int p = 0; p < PARTS; ++p) {
            const double scale = l.scale[0][p][j];
            double e = 0.0;
            for (int s = 0; s < SCALE_BLOCK; ++s) {
                const double r = dequantized(j_sample[p][s][sb0 + j] / scale, l.steps[j]);
                e += r * r;
            }
            rebuilt[p][j] = e;
        }
    }
}

#if QUAVREL_AVX2
// dequantized(v / scale, steps) in each lane, in its arithmetic; half_n =
// steps / 2, top = steps - 1.
QUAVREL_TARGET_AVX2 inline __m256d dequantized_avx2(__m256d v, __m256d scale, __m256d n, __m256d half_n, __m256d top) {
    const __m256d one = _mm256_set1_pd(1.0);
    // std::clamp(x, -1, 1), NaN kept: min(a, b) and max(a, b) give b unless
    // a is below (above) it.
    const __m256d x = _mm256_max_pd(_mm256_set1_pd(-1.0), _mm256_min_pd(one, _mm256_div_pd(v, scale)));
    // (x + 1) * steps / 2: halving is exact (x + 1 is 0 or at least 2^-53),
    // before the product is rounded or after.
    const __m256d f = _mm256_floor_pd(_mm256_mul_pd(_mm256_add_pd(x, one), half_n));
    // std::min(steps - 1, f), f when it is below.
    const __m256d level = _mm256_min_pd(f, top);
    return _mm256_div_pd(_mm256_add_pd(_mm256_sub_pd(_mm256_add_pd(level, level), n), one), n);
}

QUAVREL_TARGET_AVX2 void part_errors_avx2(const double (*parts)[SCALE_BLOCK][SBLIMIT], int sb0, const Lanes4& l,
                                          double (*err)[PARTS][4]) {
    const __m256d n = _mm256_load_pd(l.steps), half_n = _mm256_mul_pd(n, _mm256_set1_pd(0.5));
    const __m256d top = _mm256_sub_pd(n, _mm256_set1_pd(1.0));
    for (int p = 0; p < PARTS; ++p) {
        const __m256d sc[2] = {_mm256_load_pd(l.scale[0][p]), _mm256_load_pd(l.scale[1][p])};
        __m256d e[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
        for (int s = 0; s < SCALE_BLOCK; ++s) {
            const __m256d v = _mm256_loadu_pd(&parts[p][s][sb0]);
            for (int k = 0; k < 2; ++k) {
                const __m256d d = _mm256_sub_pd(v, _mm256_mul_pd(dequantized_avx2(v, sc[k], n, half_n, top), sc[k]));
                e[k] = _mm256_add_pd(e[k], _mm256_mul_pd(d, d));
            }
        }
        _mm256_store_pd(err[0][p], e[0]);
        _mm256_store_pd(err[1][p], e[1]);
    }
}

QUAVREL_TARGET_AVX2 void rebuilt_energies_avx2(const JointSamples& j_sample, int sb0, const Lanes4& l,
                                               double (*rebuilt)[4]) {
    const __m256d n = _mm256_load_pd(l.steps), half_n = _mm256_mul_pd(n, _mm256_set1_pd(0.5));
    const __m256d top = _mm256_sub_pd(n, _mm256_set1_pd(1.0));
    for (int p = 0; p < PARTS; ++p) {
        const __m256d sc = _mm256_load_pd(l.scale[0][p]);
        __m256d e = _mm256_setzero_pd();
        for (int s = 0; s < SCALE_BLOCK; ++s) {
            const __m256d r = dequantized_avx2(_mm256_loadu_pd(&j_sample[p][s][sb0]), sc, n, half_n, top);
            e = _mm256_add_pd(e, _mm256_mul_pd(r, r));
        }
        _mm256_store_pd(rebuilt[p], e);
    }
}

// The same without a division in the loop, where FMA is at hand: exact, the
// same doubles as dequantized_avx2 in every lane (u = 2^-53 is the rounding
// unit, n = steps < 2^16 odd, h = n / 2 exact, q = v / scale exactly and
// W = (q + 1) h; fl() rounds to nearest).
//
// The level. L(w) = min(n - 1, max(0, floor(w))) = floor(clamp(w, 1/2, n - 1/2))
// rises only at the integers 1 .. n - 1. dequantized() takes L(t0),
// t0 = fl(fl(clamp(fl(q), -1, 1) + 1) h) in [0, n]: the clamp of fl(q) is
// within 2u of q's (for |q| > 2 both are the same +-1), the sum below 2 is
// off by at most 2u and the product by u n (1 + u), so t0 lies within
// 3.0001 u n of clamp(W, 0, n). Here t = fl(v g + h) with
// g = fl(h fl(1 / scale)) = h / scale (1 + e), |e| <= 2.0001 u, and the
// level is L(t). For |q| <= 2, |t - W| <= 2.0001 u |q| h + u |t| < 3.51 u n;
// for q > 2, t > n - 1/2 and t0 > n - 1 (both n - 1); for q < -2, t <= 0
// and t0 < 1 (both 0). So, for |q| <= 2, t and t0 lie within 6.52 u n <
// 2^-34 of W or of its clamp to [0, n], which L does not tell apart. Where
// clamp(t, 1/2, n - 1/2) is at least kEdgeMargin = 2^-20 from every integer
// (its fraction, exact, in [2^-20, 1 - 2^-20]), no integer 1 .. n - 1 lies
// between t and W, nor between t0 and W: the levels agree. A part whose
// samples come closer in a lane is worked out again with the divisions.
// A NaN sample gets level n - 1 both ways (the exact min keeps steps - 1,
// the min here n - 1/2); +-infinity is beyond the scale factor.
//
// The rebuilt value (2 level - n + 1) / n. With a = 2 level - n + 1 (an
// even integer, |a| < n), whi = fl(1 / n) and wlo = fl(fl(1 - n whi) whi)
// (1 - n whi is a multiple of ulp(whi) below 2^17 of them: exact),
// whi + wlo is within 2.0001 u^2 / n of 1 / n, and fl(a whi + fl(a wlo)) rounds
// a value within |a / n| 2^-104 of a / n. For a != 0, a / n (its reduced
// denominator odd and above 1) lies at least 2^(E-54) / n >= |a / n| 2^-71
// from every midpoint of doubles (2^E <= |a / n| < 2^(E+1)): it rounds to
// the correctly rounded quotient. For a = 0 both are +0.
constexpr double kEdgeMargin = 0x1p-20;

struct FusedSteps {
    __m256d n, half_n, top, low, high, c, whi, wlo;  // low 1/2, high n - 1/2, c 1 - n

    QUAVREL_TARGET_FMA explicit FusedSteps(const Lanes4& l) {
        const __m256d one = _mm256_set1_pd(1.0);
        n = _mm256_load_pd(l.steps);
        low = _mm256_set1_pd(0.5);
        half_n = _mm256_mul_pd(n, low);
        top = _mm256_sub_pd(n, one);
        high = _mm256_sub_pd(n, low);
        c = _mm256_sub_pd(one, n);
        whi = _mm256_div_pd(one, n);
        wlo = _mm256_mul_pd(_mm256_fnmadd_pd(n, whi, one), whi);
    }
    // g for the lanes' scale factors.
    QUAVREL_TARGET_FMA __m256d factor(__m256d scale) const {
        return _mm256_mul_pd(half_n, _mm256_div_pd(_mm256_set1_pd(1.0), scale));
    }
    // The level of v under the factor g, its fraction kept in the least
    // (`lo`) and the largest (`hi`) seen.
    QUAVREL_TARGET_FMA __m256d level(__m256d v, __m256d g, __m256d& lo, __m256d& hi) const {
        // NaN: max(low, t) keeps it, min(it, high) gives high.
        const __m256d z = _mm256_min_pd(_mm256_max_pd(low, _mm256_fmadd_pd(v, g, half_n)), high);
        const __m256d level = _mm256_floor_pd(z);
        const __m256d f = _mm256_sub_pd(z, level);
        lo = _mm256_min_pd(lo, f);
        hi = _mm256_max_pd(hi, f);
        return level;
    }
    // The value rebuilt from a level.
    QUAVREL_TARGET_FMA __m256d rebuilt(__m256d level) const {
        const __m256d a = _mm256_fmadd_pd(level, _mm256_set1_pd(2.0), c);
        return _mm256_fmadd_pd(a, whi, _mm256_mul_pd(a, wlo));
    }
    // Whether a fraction came nearer than kEdgeMargin to an integer.
    QUAVREL_TARGET_FMA static bool near_an_edge(__m256d lo, __m256d hi) {
        const __m256d m = _mm256_set1_pd(kEdgeMargin);
        const __m256d near = _mm256_or_pd(_mm256_cmp_pd(lo, m, _CMP_LT_OQ),
                                          _mm256_cmp_pd(_mm256_sub_pd(_mm256_set1_pd(1.0), hi), m, _CMP_LT_OQ));
        return _mm256_movemask_pd(near) != 0;
    }
};

QUAVREL_TARGET_FMA void part_errors_fma(const double (*parts)[SCALE_BLOCK][SBLIMIT], int sb0, const Lanes4& l,
                                        double (*err)[PARTS][4]) {
    const FusedSteps q(l);
    // Every part's factors first: their divisions run ahead of the loops.
    __m256d factors[PARTS][2];
    for (int p = 0; p < PARTS; ++p)
        for (int k = 0; k < 2; ++k) factors[p][k] = q.factor(_mm256_load_pd(l.scale[k][p]));
    for (int p = 0; p < PARTS; ++p) {
        const __m256d sc[2] = {_mm256_load_pd(l.scale[0][p]), _mm256_load_pd(l.scale[1][p])};
        const __m256d* g = factors[p];
        __m256d e[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
        __m256d lo = q.low, hi = q.low;
        // Two samples at a time, their four levels, then the values, then the
        // errors: the chains overlap better (each lane's sums keep their
        // order).
        for (int s = 0; s < SCALE_BLOCK; s += 2) {
            const __m256d v[2] = {_mm256_loadu_pd(&parts[p][s][sb0]), _mm256_loadu_pd(&parts[p][s + 1][sb0])};
            __m256d r[2][2];
            for (int i = 0; i < 2; ++i)
                for (int k = 0; k < 2; ++k) r[i][k] = q.level(v[i], g[k], lo, hi);
            for (int i = 0; i < 2; ++i)
                for (int k = 0; k < 2; ++k) r[i][k] = q.rebuilt(r[i][k]);
            for (int i = 0; i < 2; ++i)
                for (int k = 0; k < 2; ++k) {
                    const __m256d d = _mm256_sub_pd(v[i], _mm256_mul_pd(r[i][k], sc[k]));
                    e[k] = _mm256_add_pd(e[k], _mm256_mul_pd(d, d));
                }
        }
        if (FusedSteps::near_an_edge(lo, hi)) {
            e[0] = e[1] = _mm256_setzero_pd();
            for (int s = 0; s < SCALE_BLOCK; ++s) {
                const __m256d v = _mm256_loadu_pd(&parts[p][s][sb0]);
                for (int k = 0; k < 2; ++k) {
                    const __m256d r = dequantized_avx2(v, sc[k], q.n, q.half_n, q.top);
                    const __m256d d = _mm256_sub_pd(v, _mm256_mul_pd(r, sc[k]));
                    e[k] = _mm256_add_pd(e[k], _mm256_mul_pd(d, d));
                }
            }
        }
        _mm256_store_pd(err[0][p], e[0]);
        _mm256_store_pd(err[1][p], e[1]);
    }
}

QUAVREL_TARGET_FMA void rebuilt_energies_fma(const JointSamples& j_sample, int sb0, const Lanes4& l,
                                             double (*rebuilt)[4]) {
    const FusedSteps q(l);
    for (int p = 0; p < PARTS; ++p) {
        const __m256d sc = _mm256_load_pd(l.scale[0][p]), g = q.factor(sc);
        __m256d e = _mm256_setzero_pd(), lo = q.low, hi = q.low;
        for (int s = 0; s < SCALE_BLOCK; ++s) {
            const __m256d r = q.rebuilt(q.level(_mm256_loadu_pd(&j_sample[p][s][sb0]), g, lo, hi));
            e = _mm256_add_pd(e, _mm256_mul_pd(r, r));
        }
        if (FusedSteps::near_an_edge(lo, hi)) {
            e = _mm256_setzero_pd();
            for (int s = 0; s < SCALE_BLOCK; ++s) {
                const __m256d r = dequantized_avx2(_mm256_loadu_pd(&j_sample[p][s][sb0]), sc, q.n, q.half_n, q.top);
                e = _mm256_add_pd(e, _mm256_mul_pd(r, r));
            }
        }
        _mm256_store_pd(rebuilt[p], e);
    }
}
#endif

// The fused kernels need no check: they are exact by their bounds.
bool fused_kernels_run() { return true; }
simd::LanePath& fused() { return simd::lane_path<fused_kernels_run>(); }

template <bool kAvx2>
QUAVREL_INLINE void part_errors(const double (*parts)[SCALE_BLOCK][SBLIMIT], int sb0, const Lanes4& l,
                                double (*err)[PARTS][4]) {
#if QUAVREL_AVX2
    if constexpr (kAvx2) {
        if (fused().on()) part_errors_fma(parts, sb0, l, err);
        else part_errors_avx2(parts, sb0, l, err);
        return;
    }
#endif
    part_errors_plain(parts, sb0, l, err);
}

template <bool kAvx2>
QUAVREL_INLINE void shared_energies(const JointSamples& j_sample, int sb0, const Lanes4& l, double (*rebuilt)[4]) {
#if QUAVREL_AVX2
    if constexpr (kAvx2) {
        if (fused().on()) rebuilt_energies_fma(j_sample, sb0, l, rebuilt);
        else rebuilt_energies_avx2(j_sample, sb0, l, rebuilt);
        return;
    }
#endif
    rebuilt_energies_plain(j_sample, sb0, l, rebuilt);
}

using simd::v4d;
using simd::v4l;

// The lanes of a bit pattern (lane j: bit j) as a mask of all ones.
alignas(32) constexpr long long kLaneMasks[16][4] = {
    {0, 0, 0, 0},   {-1, 0, 0, 0},   {0, -1, 0, 0},   {-1, -1, 0, 0},   {0, 0, -1, 0},   {-1, 0, -1, 0},
    {0, -1, -1, 0}, {-1, -1, -1, 0}, {0, 0, 0, -1},   {-1, 0, 0, -1},   {0, -1, 0, -1},  {-1, -1, 0, -1},
    {0, 0, -1, -1}, {-1, 0, -1, -1}, {0, -1, -1, -1}, {-1, -1, -1, -1}};

QUAVREL_INLINE v4l lane_mask(unsigned bits) {
    v4l m;
    std::memcpy(&m, kLaneMasks[bits], sizeof m);
    return m;
}

// The parts where a scale factor group begins and where one ends, by scfsi
// (part p: bit p).
constexpr unsigned kGroupStarts[4] = {0b111, 0b101, 0b001, 0b011};
constexpr unsigned kGroupEnds[4] = {0b111, 0b110, 0b100, 0b101};
static_assert([] {
    for (int scfsi = 0; scfsi < 4; ++scfsi)
        for (int p = 0; p < PARTS; ++p) {
            const int* group = kScaleGroups[scfsi];
            if ((kGroupStarts[scfsi] >> p & 1u) != (p == 0 || group[p] != group[p - 1])) return false;
            if ((kGroupEnds[scfsi] >> p & 1u) != (p == PARTS - 1 || group[p] != group[p + 1])) return false;
        }
    return true;
}());

// Per part, the lanes whose scale factor group begins there and those whose
// group ends there (all ones), for each lane's scfsi.
struct GroupMasks {
    v4l starts[PARTS], ends[PARTS];

    QUAVREL_INLINE explicit GroupMasks(const unsigned (&scfsi)[4]) {
        for (int p = 0; p < PARTS; ++p) {
            unsigned s = 0, e = 0;
            for (int j = 0; j < 4; ++j) {
                s |= (kGroupStarts[scfsi[j]] >> p & 1u) << j;
                e |= (kGroupEnds[scfsi[j]] >> p & 1u) << j;
            }
            starts[p] = lane_mask(s);
            ends[p] = lane_mask(e);
        }
    }
};

QUAVREL_INLINE v4d keep_unless(v4l mask, v4d v) { return reinterpret_cast<v4d>(reinterpret_cast<v4l>(v) & ~mask); }

// Which parts take the lowered factor, by lane: those of a lowerable group
// whose errors, summed over its parts in their order, give err[1] below
// err[0] (1 - 1e-9).
QUAVREL_INLINE void lowered_lanes(const double (*err)[PARTS][4], const GroupMasks& m, const v4l* lowerable,
                                  v4l* take) {
    v4d sum[2] = {simd::splat(0.0), simd::splat(0.0)};
    v4l low[PARTS];
    for (int p = 0; p < PARTS; ++p) {
        // A group's sums begin at 0.0 in its first part.
        for (int k = 0; k < 2; ++k) sum[k] = keep_unless(m.starts[p], sum[k]) + simd::load(err[k][p]);
        low[p] = (sum[1] < sum[0] * (1.0 - 1e-9)) & lowerable[p];
    }
    // Each part as the last part of its group.
    take[PARTS - 1] = low[PARTS - 1];
    for (int p = PARTS - 2; p >= 0; --p) take[p] = (m.ends[p] & low[p]) | (~m.ends[p] & take[p + 1]);
}

// std::clamp(x, -bound, bound) of the part's samples of four subbands.
QUAVREL_INLINE void clip_lanes(double (*part)[SBLIMIT], int sb0, v4d bound) {
    const v4d lower = -bound;
    for (int s = 0; s < SCALE_BLOCK; ++s) {
        const v4d x = simd::load(&part[s][sb0]);
        const v4d below = bound < x ? bound : x;
        simd::store(&part[s][sb0], x < lower ? lower : below);
    }
}

// Each lane's energy of the parts of a group in their order, up to the end
// of part p in own[p].
QUAVREL_INLINE void own_energies(const double (*parts)[SCALE_BLOCK][SBLIMIT], int sb0, const GroupMasks& m,
                                 double (*own)[4]) {
    v4d sum = simd::splat(0.0);
    for (int p = 0; p < PARTS; ++p) {
        sum = keep_unless(m.starts[p], sum);
        for (int s = 0; s < SCALE_BLOCK; ++s) {
            const v4d x = simd::load(&parts[p][s][sb0]);
            sum = sum + x * x;
        }
        simd::store(own[p], sum);
    }
}

// Each transmitted scale factor of the subbands sb0..sb0+3 below `limit` of
// channel ch is lowered one step when that makes the squared error of its
// quantized samples smaller; the samples are clipped to it.
// One source for the plain and the AVX2 build.
template <bool kAvx2>
QUAVREL_INLINE void refine_own_lanes(SubbandSamples& sb_sample, ScaleIndices& scalar, const ChannelBands& scfsi,
                                     const ChannelBands& bit_alloc, const FrameInfo& fi, int ch, int sb0, int limit,
                                     bool keep_energy) {
    // Each part's squared error under its group's scale factor (k 0) and the
    // next smaller one (k 1); a group that keeps its factor has scale 1 in
    // its lanes, and they are not used.
    Lanes4 l;
    unsigned lane_scfsi[4] = {}, index[PARTS][4] = {}, lowerable_lanes[PARTS] = {};
    bool any = false;
    for (int j = 0; j < 4; ++j) {
        const int sb = sb0 + j;
        if (sb >= limit || bit_alloc[ch][sb] == 0) continue;
        lane_scfsi[j] = scfsi[ch][sb];
        for (int p = 0; p < PARTS; ++p) {
            index[p][j] = sent_index(scalar[ch][kGroupFirstPart[lane_scfsi[j]][p]][sb]);
            if (index[p][j] >= MAX_SCALE_INDEX) continue;
            l.scale[0][p][j] = scale_factor_values[index[p][j]];
            l.scale[1][p][j] = scale_factor_values[index[p][j] + 1];
            lowerable_lanes[p] |= 1u << j;
            l.active[j] = true;
        }
        if (!l.active[j]) continue;
        l.steps[j] = fi.entry(sb, static_cast<int>(bit_alloc[ch][sb])).steps;
        any = true;
    }
    if (!any) return;
    alignas(32) double part_err[2][PARTS][4];
    part_errors<kAvx2>(sb_sample[ch], sb0, l, part_err);
    const v4l lowerable[PARTS] = {lane_mask(lowerable_lanes[0]), lane_mask(lowerable_lanes[1]),
                                  lane_mask(lowerable_lanes[2])};
    v4l take[PARTS];
    lowered_lanes(part_err, GroupMasks(lane_scfsi), lowerable, take);
    if (keep_energy)
        for (int j = 0; j < 4; ++j) {
            const ScaleGroupParts& runs = kScaleGroupParts[lane_scfsi[j]];
            for (int g = 0; g < runs.count; ++g) {
                const int first = runs.first[g], end = runs.first[g + 1];
                if (take[first][j] && !energy_kept(sb_sample[ch], sb0 + j, first, end, l.steps[j], index[first][j]))
                    for (int p = first; p < end; ++p) take[p][j] = 0;
            }
        }
    // Each group's samples are its own: clipping them after all decisions is
    // clipping them after each.
    for (int p = 0; p < PARTS; ++p) {
        const v4l t = take[p];
        if (!(t[0] | t[1] | t[2] | t[3])) continue;
        // The four subbands' indices side by side.
        typedef unsigned v4u __attribute__((vector_size(16)));
        typedef int v4i __attribute__((vector_size(16)));
        v4u was, lowered;
        std::memcpy(&was, &scalar[ch][p][sb0], sizeof was);
        std::memcpy(&lowered, index[p], sizeof lowered);
        const v4u now = __builtin_convertvector(t, v4i) ? lowered + 1u : was;
        std::memcpy(&scalar[ch][p][sb0], &now, sizeof now);
        clip_lanes(sb_sample[ch][p], sb0, t ? simd::load(l.scale[1][p]) : simd::splat(INFINITY));
    }
}

void refine_own_plain(SubbandSamples& sb_sample, ScaleIndices& scalar, const ChannelBands& scfsi,
                      const ChannelBands& bit_alloc, const FrameInfo& fi, int ch, int sb0, int limit,
                      bool keep_energy) {
    refine_own_lanes<false>(sb_sample, scalar, scfsi, bit_alloc, fi, ch, sb0, limit, keep_energy);
}
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 void refine_own_avx2(SubbandSamples& sb_sample, ScaleIndices& scalar, const ChannelBands& scfsi,
                                         const ChannelBands& bit_alloc, const FrameInfo& fi, int ch, int sb0,
                                         int limit, bool keep_energy) {
    refine_own_lanes<true>(sb_sample, scalar, scfsi, bit_alloc, fi, ch, sb0, limit, keep_energy);
}
#endif

// Each channel's scale factors of the shared subbands sb0..sb0+3 below
// `limit`, so that the decoded parts have the channel's energy.
template <bool kAvx2>
QUAVREL_INLINE void refine_shared_lanes(const SubbandSamples& sb_sample, const JointSamples& j_sample,
                                        const JointScale& j_scale, ScaleIndices& scalar, const ChannelBands& scfsi,
                                        const ChannelBands& bit_alloc, const FrameInfo& fi, int sb0, int limit) {
    Lanes4 l;
    bool any = false;
    for (int j = 0; j < 4; ++j) {
        const int sb = sb0 + j;
        if (sb >= limit || bit_alloc[0][sb] == 0) continue;
        l.active[j] = any = true;
        l.steps[j] = fi.entry(sb, static_cast<int>(bit_alloc[0][sb])).steps;
        for (int p = 0; p < PARTS; ++p) l.scale[0][p][j] = scale_factor_values[sent_index(j_scale[p][sb])];
    }
    if (!any) return;
    alignas(32) double rebuilt[PARTS][4];
    shared_energies<kAvx2>(j_sample, sb0, l, rebuilt);
    for (int ch = 0; ch < 2; ++ch) {
        unsigned lane_scfsi[4] = {};
        for (int j = 0; j < 4; ++j)
            if (l.active[j]) lane_scfsi[j] = scfsi[ch][sb0 + j];
        alignas(32) double own[PARTS][4];
        own_energies(sb_sample[ch], sb0, GroupMasks(lane_scfsi), own);
        for (int j = 0; j < 4; ++j) {
            if (!l.active[j]) continue;
            const int sb = sb0 + j;
            const ScaleGroupParts& runs = kScaleGroupParts[lane_scfsi[j]];
            for (int g = 0; g < runs.count; ++g) {
                const int first = runs.first[g], end = runs.first[g + 1];
                double shared = 0.0;
                for (int p = first; p < end; ++p) shared += rebuilt[p][j];
                const double energy = own[end - 1][j];
                if (energy <= 0.0 || shared <= 0.0) continue;
                const unsigned index = nearest_index(std::sqrt(energy / shared));
                for (int p = first; p < end; ++p) scalar[ch][p][sb] = index;
            }
        }
    }
}

void refine_shared_plain(const SubbandSamples& sb_sample, const JointSamples& j_sample, const JointScale& j_scale,
                         ScaleIndices& scalar, const ChannelBands& scfsi, const ChannelBands& bit_alloc,
                         const FrameInfo& fi, int sb0, int limit) {
    refine_shared_lanes<false>(sb_sample, j_sample, j_scale, scalar, scfsi, bit_alloc, fi, sb0, limit);
}
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 void refine_shared_avx2(const SubbandSamples& sb_sample, const JointSamples& j_sample,
                                            const JointScale& j_scale, ScaleIndices& scalar,
                                            const ChannelBands& scfsi, const ChannelBands& bit_alloc,
                                            const FrameInfo& fi, int sb0, int limit) {
    refine_shared_lanes<true>(sb_sample, j_sample, j_scale, scalar, scfsi, bit_alloc, fi, sb0, limit);
}
#endif

}  // namespace

RefinementLanes::RefinementLanes() { std::fill(&scale[0][0][0], &scale[0][0][0] + 2 * PARTS * 4, 1.0); }

void lowering_errors(const double (*parts)[SCALE_BLOCK][SBLIMIT], int sb0, const RefinementLanes& lanes,
                     double (*err)[PARTS][4]) {
    if (simd::avx2()) part_errors<true>(parts, sb0, lanes, err);
    else part_errors<false>(parts, sb0, lanes, err);
}

void rebuilt_energies(const JointSamples& j_sample, int sb0, const RefinementLanes& lanes, double (*rebuilt)[4]) {
    if (simd::avx2()) shared_energies<true>(j_sample, sb0, lanes, rebuilt);
    else shared_energies<false>(j_sample, sb0, lanes, rebuilt);
}

bool set_refinement_lanes(bool on) { return fused().set(on); }

// Four subbands at a time, a lane each, each lane's arithmetic and sums those
// of its subband alone.
void refine_scale_factors(SubbandSamples& sb_sample, const JointSamples& j_sample, const JointScale& j_scale,
                          ScaleIndices& scalar, const ChannelBands& scfsi, const ChannelBands& bit_alloc,
                          const FrameInfo& fi, bool keep_energy) {
    const int own_bands = std::min(fi.joint_bound, fi.sblimit);
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb0 = 0; sb0 < own_bands; sb0 += 4)
#if QUAVREL_AVX2
            if (simd::avx2()) refine_own_avx2(sb_sample, scalar, scfsi, bit_alloc, fi, ch, sb0, own_bands, keep_energy);
            else
#endif
                refine_own_plain(sb_sample, scalar, scfsi, bit_alloc, fi, ch, sb0, own_bands, keep_energy);
    if (fi.channels != 2) return;
    // The bound is a multiple of four.
    for (int sb0 = fi.joint_bound; sb0 < fi.sblimit; sb0 += 4)
#if QUAVREL_AVX2
        if (simd::avx2()) refine_shared_avx2(sb_sample, j_sample, j_scale, scalar, scfsi, bit_alloc, fi, sb0, fi.sblimit);
        else
#endif
            refine_shared_plain(sb_sample, j_sample, j_scale, scalar, scfsi, bit_alloc, fi, sb0, fi.sblimit);
}

}  // namespace quavrel
