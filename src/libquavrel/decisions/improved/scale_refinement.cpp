#include "decisions/improved/scale_refinement.h"

#include <algorithm>
#include <cmath>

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


// Four subbands from sb0 on, a lane each (sb0 + 4 <= SBLIMIT). A lane whose
// subband is not refined has steps 3 and scales 1: its results are not used.
struct Lanes4 {
    alignas(32) double steps[4];
    alignas(32) double scale[2][PARTS][4];  // below the bound: [k][part][lane]
    bool active[4];
};

// quantization_error of each part of the active lanes' subbands under
// scale[k], for k 0 and 1, into err[k][part][lane].
void part_errors_plain(const double (*parts)[SCALE_BLOCK][SBLIMIT], int sb0, const Lanes4& l,
                       double (*err)[PARTS][4]) {
    for (int j = 0; j < 4; ++j) {
        if (!l.active[j]) continue;
        for (int k = 0; k < 2; ++k)
            for (int p = 0; p < PARTS; ++p)
                err[k][p][j] = quantization_error(&parts[p][0][sb0 + j], SCALE_BLOCK, SBLIMIT, l.steps[j], l.scale[k][p][j]);
    }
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
#endif

// Each transmitted scale factor of the subbands sb0..sb0+3 below `limit` of
// channel ch is lowered one step when that makes the squared error of its
// quantized samples smaller; the samples are clipped to it.
void refine_own(SubbandSamples& sb_sample, ScaleIndices& scalar, const ChannelBands& scfsi,
                const ChannelBands& bit_alloc, const FrameInfo& fi, int ch, int sb0, int limit, bool keep_energy) {
    Lanes4 l;
    bool any = false;
    for (int j = 0; j < 4; ++j) {
        const int sb = sb0 + j;
        l.steps[j] = 3.0;
        for (int k = 0; k < 2; ++k)
            for (int p = 0; p < PARTS; ++p) l.scale[k][p][j] = 1.0;
        l.active[j] = sb < limit && bit_alloc[ch][sb] != 0;
        if (!l.active[j]) continue;
        l.steps[j] = fi.entry(sb, static_cast<int>(bit_alloc[ch][sb])).steps;
        // Each part's squared error under its group's scale factor (k 0)
        // and the next smaller one (k 1); a group that keeps its factor
        // has scale 1 in its lanes, and they are not used.
        const int* group = kScaleGroups[scfsi[ch][sb]];
        bool lowerable = false;
        for (int p = 0; p < PARTS; ++p) {
            const int first = static_cast<int>(std::find(group, group + PARTS, group[p]) - group);
            const unsigned index = sent_index(scalar[ch][first][sb]);
            if (index >= MAX_SCALE_INDEX) continue;
            l.scale[0][p][j] = scale_factor_values[index];
            l.scale[1][p][j] = scale_factor_values[index + 1];
            lowerable = true;
        }
        l.active[j] = lowerable;
        any = any || lowerable;
    }
    if (!any) return;
    alignas(32) double part_err[2][PARTS][4];
#if QUAVREL_AVX2
    if (simd::avx2()) part_errors_avx2(sb_sample[ch], sb0, l, part_err);
    else
#endif
        part_errors_plain(sb_sample[ch], sb0, l, part_err);
    for (int j = 0; j < 4; ++j) {
        if (!l.active[j]) continue;
        const int sb = sb0 + j;
        const int* group = kScaleGroups[scfsi[ch][sb]];
        for (int g = 0; g <= group[2]; ++g) {
            const int first = static_cast<int>(std::find(group, group + PARTS, g) - group);
            const unsigned index = sent_index(scalar[ch][first][sb]);
            if (index >= MAX_SCALE_INDEX) continue;
            double err[2] = {0.0, 0.0};
            for (int k = 0; k < 2; ++k)
                for (int p = first; p < PARTS && group[p] == g; ++p) err[k] += part_err[k][p][j];
            if (!(err[1] < err[0] * (1.0 - 1e-9))) continue;
            int end = first;
            while (end < PARTS && group[end] == g) ++end;
            if (keep_energy && !energy_kept(sb_sample[ch], sb, first, end, l.steps[j], index)) continue;
            const double scale = scale_factor_values[index + 1];
            for (int p = first; p < PARTS && group[p] == g; ++p) {
                scalar[ch][p][sb] = index + 1;
                for (int s = 0; s < SCALE_BLOCK; ++s)
                    sb_sample[ch][p][s][sb] = std::clamp(sb_sample[ch][p][s][sb], -scale, scale);
            }
        }
    }
}

// Each channel's scale factors of the shared subbands sb0..sb0+3 below
// `limit`, so that the decoded parts have the channel's energy.
void refine_shared(const SubbandSamples& sb_sample, const JointSamples& j_sample, const JointScale& j_scale,
                   ScaleIndices& scalar, const ChannelBands& scfsi, const ChannelBands& bit_alloc,
                   const FrameInfo& fi, int sb0, int limit) {
    Lanes4 l;
    bool any = false;
    for (int j = 0; j < 4; ++j) {
        const int sb = sb0 + j;
        l.active[j] = sb < limit && bit_alloc[0][sb] != 0;
        l.steps[j] = l.active[j] ? fi.entry(sb, static_cast<int>(bit_alloc[0][sb])).steps : 3.0;
        for (int p = 0; p < PARTS; ++p)
            l.scale[0][p][j] = l.active[j] ? scale_factor_values[sent_index(j_scale[p][sb])] : 1.0;
        any = any || l.active[j];
    }
    if (!any) return;
    alignas(32) double rebuilt[PARTS][4];
#if QUAVREL_AVX2
    if (simd::avx2()) rebuilt_energies_avx2(j_sample, sb0, l, rebuilt);
    else
#endif
        rebuilt_energies_plain(j_sample, sb0, l, rebuilt);
    for (int j = 0; j < 4; ++j) {
        if (!l.active[j]) continue;
        const int sb = sb0 + j;
        for (int ch = 0; ch < 2; ++ch) {
            const int* group = kScaleGroups[scfsi[ch][sb]];
            for (int g = 0; g <= group[2]; ++g) {
                double own = 0.0, shared = 0.0;
                for (int p = 0; p < PARTS; ++p) {
                    if (group[p] != g) continue;
                    for (int s = 0; s < SCALE_BLOCK; ++s) own += sb_sample[ch][p][s][sb] * sb_sample[ch][p][s][sb];
                    shared += rebuilt[p][j];
                }
                if (own <= 0.0 || shared <= 0.0) continue;
                const unsigned index = nearest_index(std::sqrt(own / shared));
                for (int p = 0; p < PARTS; ++p)
                    if (group[p] == g) scalar[ch][p][sb] = index;
            }
        }
    }
}

}  // namespace

// Four subbands at a time, a lane each, each lane's arithmetic and sums those
// of its subband alone.
void refine_scale_factors(SubbandSamples& sb_sample, const JointSamples& j_sample, const JointScale& j_scale,
                          ScaleIndices& scalar, const ChannelBands& scfsi, const ChannelBands& bit_alloc,
                          const FrameInfo& fi, bool keep_energy) {
    const int own_bands = std::min(fi.joint_bound, fi.sblimit);
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb0 = 0; sb0 < own_bands; sb0 += 4)
            refine_own(sb_sample, scalar, scfsi, bit_alloc, fi, ch, sb0, own_bands, keep_energy);
    if (fi.channels != 2) return;
    // The bound is a multiple of four.
    for (int sb0 = fi.joint_bound; sb0 < fi.sblimit; sb0 += 4)
        refine_shared(sb_sample, j_sample, j_scale, scalar, scfsi, bit_alloc, fi, sb0, fi.sblimit);
}

}  // namespace quavrel
