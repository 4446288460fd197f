#include "decisions/improved/scale_refinement.h"

#include <algorithm>
#include <cmath>

#include "coding/scale_factors.h"
#include "decisions/improved/intensity.h"
#include "simd/vectors.h"

#if QUAVREL_AVX2
#include <immintrin.h>
#endif

namespace quavrel {

namespace {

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

}  // namespace

void refine_scale_factors(SubbandSamples& sb_sample, const JointSamples& j_sample, const JointScale& j_scale,
                          ScaleIndices& scalar, const ChannelBands& scfsi, const ChannelBands& bit_alloc,
                          const FrameInfo& fi, bool keep_energy) {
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
                const unsigned index = sent_index(scalar[ch][first][sb]);
                if (index >= MAX_SCALE_INDEX) continue;
                scale[0][p] = scale_factor_values[index];
                scale[1][p] = scale_factor_values[index + 1];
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
                const unsigned index = sent_index(scalar[ch][first][sb]);
                if (index >= MAX_SCALE_INDEX) continue;
                double err[2] = {0.0, 0.0};
                for (int k = 0; k < 2; ++k)
                    for (int p = first; p < PARTS && group[p] == g; ++p) err[k] += part_err[k][p];
                if (!(err[1] < err[0] * (1.0 - 1e-9))) continue;
                int end = first;
                while (end < PARTS && group[end] == g) ++end;
                if (keep_energy && !energy_kept(sb_sample[ch], sb, first, end, steps, index)) continue;
                const double scale = scale_factor_values[index + 1];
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
            const double scale = scale_factor_values[sent_index(j_scale[p][sb])];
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
