// The four-lane approximations behind analysis/fast_angles.h (inlined into each
// kernel that uses them).
#pragma once

#include "analysis/fast_angles.h"
#include "simd/vectors.h"

#if QUAVREL_AVX2
#include <immintrin.h>

namespace quavrel::angles {

// Whether the lanes may run: AVX2 and FMA, and the library's functions within
// the bounds on a sample (another library might compute otherwise).
bool usable();

// atan(i / 8) for i = 0 .. 8.
extern const double kAtanEighths[9];

QUAVREL_TARGET_FMA inline __m256d vabs(__m256d v) {
    return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
}

// n! for n <= 18, each exact in a double.
constexpr double kFactorial[19] = {1.0,
                                   1.0,
                                   2.0,
                                   6.0,
                                   24.0,
                                   120.0,
                                   720.0,
                                   5040.0,
                                   40320.0,
                                   362880.0,
                                   3628800.0,
                                   39916800.0,
                                   479001600.0,
                                   6227020800.0,
                                   87178291200.0,
                                   1307674368000.0,
                                   20922789888000.0,
                                   355687428096000.0,
                                   6402373705728000.0};

// The sum over n = first .. last of coefficient(n) z^(n - first), by Horner's rule.
template <class Coefficient>
QUAVREL_TARGET_FMA inline __m256d series(__m256d z, int first, int last, Coefficient coefficient) {
    __m256d p = _mm256_set1_pd(coefficient(last));
    for (int n = last - 1; n >= first; --n) p = _mm256_fmadd_pd(p, z, _mm256_set1_pd(coefficient(n)));
    return p;
}

// (-1)^n / d.
constexpr double alternating(int n, double d) { return (n % 2 ? -1.0 : 1.0) / d; }

// cos and sin of |x| <= kAngleRange: x = k pi/2 + r, |r| <= pi/4, then Taylor
// series far past double precision.
QUAVREL_TARGET_FMA inline void sin_cos(__m256d x, __m256d& s, __m256d& c) {
    const __m256d k = _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(0.63661977236758138)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // pi/2 in two parts, the first with 33 bits, so k times it is exact.
    __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(1.57079632673412561417e+00), x);
    r = _mm256_fnmadd_pd(k, _mm256_set1_pd(6.07710050650619224932e-11), r);
    const __m256d z = _mm256_mul_pd(r, r);
    // sin r = r + r z (sum of (-1)^n z^(n-1) / (2n+1)!), cos r = 1 + z (sum of (-1)^n z^(n-1) / (2n)!).
    const __m256d ps = series(z, 1, 8, [](int n) { return alternating(n, kFactorial[2 * n + 1]); });
    const __m256d sr = _mm256_fmadd_pd(_mm256_mul_pd(r, z), ps, r);
    const __m256d pc = series(z, 1, 9, [](int n) { return alternating(n, kFactorial[2 * n]); });
    const __m256d cr = _mm256_fmadd_pd(z, pc, _mm256_set1_pd(1.0));
    // Quadrant k mod 4: (sin, cos) = (s, c), (c, -s), (-s, -c), (-c, s).
    const __m256i q = _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k));
    const __m256d odd = _mm256_castsi256_pd(_mm256_slli_epi64(q, 63));
    const __m256d sin_neg = _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_srli_epi64(q, 1), 63));
    const __m256d cos_neg = _mm256_castsi256_pd(
        _mm256_slli_epi64(_mm256_srli_epi64(_mm256_add_epi64(q, _mm256_set1_epi64x(1)), 1), 63));
    s = _mm256_xor_pd(_mm256_blendv_pd(sr, cr, odd), sin_neg);
    c = _mm256_xor_pd(_mm256_blendv_pd(cr, sr, odd), cos_neg);
}

// atan2(y, x) where x or y is not zero: the octant's ratio t in [0, 1], then
// atan t = atan(i/8) + atan u, u = (t - i/8) / (1 + t i/8), |u| <= 1/16.
QUAVREL_TARGET_FMA inline __m256d atan2(__m256d y, __m256d x) {
    const __m256d ax = vabs(x), ay = vabs(y);
    const __m256d swap = _mm256_cmp_pd(ay, ax, _CMP_GT_OQ);
    const __m256d num = _mm256_blendv_pd(ay, ax, swap);
    __m256d den = _mm256_blendv_pd(ax, ay, swap);
    den = _mm256_blendv_pd(den, _mm256_set1_pd(1.0), _mm256_cmp_pd(den, _mm256_setzero_pd(), _CMP_EQ_OQ));
    const __m256d t = _mm256_div_pd(num, den);
    const __m256d i = _mm256_round_pd(_mm256_mul_pd(t, _mm256_set1_pd(8.0)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d ci = _mm256_mul_pd(i, _mm256_set1_pd(0.125));
    const __m256d u = _mm256_div_pd(_mm256_sub_pd(t, ci), _mm256_fmadd_pd(t, ci, _mm256_set1_pd(1.0)));
    const __m256d z = _mm256_mul_pd(u, u);
    // atan u = u + u z (sum of (-1)^n z^(n-1) / (2n+1)).
    const __m256d p = series(z, 1, 5, [](int n) { return alternating(n, 2 * n + 1); });
    const __m256d base = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), kAtanEighths, _mm256_cvtpd_epi32(i),
                                                  _mm256_castsi256_pd(_mm256_set1_epi64x(-1)), 8);
    __m256d a = _mm256_add_pd(base, _mm256_fmadd_pd(_mm256_mul_pd(u, z), p, u));
    a = _mm256_blendv_pd(a, _mm256_sub_pd(_mm256_set1_pd(1.5707963267948966), a), swap);
    a = _mm256_blendv_pd(a, _mm256_sub_pd(_mm256_set1_pd(3.1415926535897931), a),
                         _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ));
    // The sign of y, zeros included.
    return _mm256_or_pd(a, _mm256_and_pd(y, _mm256_set1_pd(-0.0)));
}

// exp(x) for |x| <= kExpRange: x = k ln 2 + r, |r| <= ln 2 / 2, then a
// Taylor series to r^13 (the next term is below 5e-18 of the sum).
QUAVREL_TARGET_FMA inline __m256d exp(__m256d x) {
    const __m256d k = _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(1.4426950408889634)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(6.93147180369123816490e-01), x);
    r = _mm256_fnmadd_pd(k, _mm256_set1_pd(1.90821492927058770002e-10), r);
    const __m256d p = series(r, 0, 13, [](int n) { return 1.0 / kFactorial[n]; });
    const __m256i e = _mm256_slli_epi64(_mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k)),
                                                         _mm256_set1_epi64x(1023)), 52);
    return _mm256_mul_pd(p, _mm256_castsi256_pd(e));
}

// Lanes of v where every value within m of it rounds to the same float as v.
QUAVREL_TARGET_FMA inline int same_float(__m256d v, __m256d m) {
    const __m128 lo = _mm256_cvtpd_ps(_mm256_sub_pd(v, m));
    const __m128 hi = _mm256_cvtpd_ps(_mm256_add_pd(v, m));
    return _mm_movemask_ps(_mm_cmpeq_ps(lo, hi));
}

}  // namespace quavrel::angles

#endif  // QUAVREL_AVX2
