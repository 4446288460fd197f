/*
 * Computes single-precision phases and exponentials whose floats match the C library's, using four
 * AVX2 lanes where the build and processor allow it. line_phases and float_exps ask the shared
 * switch lanes() which path to take; the vector path recomputes with the library every lane it
 * cannot vouch for, and the scalar loops call the library throughout. The check behind that
 * switch, sample_agrees, compares the approximations with the library on pseudo-random arguments.
 * It reaches them through the approx_ functions, which test the processor directly and so do not
 * depend on the switch they help decide.
 */
#include "analysis/fast_angles.h"

#include <cmath>
#include <cstdint>

#include "analysis/angle_lanes.h"

namespace quavrel {

namespace {

// The offset is 0.7853981, a little short of pi/4, and part of the defined output.
constexpr double kPhaseOffset = 0.7853981;

// Works in double and rounds to float once, at the end: a = -1, b = 0 gives 1.5707963 + 0.7853981,
// about 2.3561944.
float exact_phase(float a, float b) {
    return static_cast<float>(std::atan2(-static_cast<double>(a), static_cast<double>(b)) + kPhaseOffset);
}

#if QUAVREL_AVX2

// Each limit is a fraction of the bound the lanes rely on (for atan2 1e-15 against 1e-12), leaving
// room for arguments not drawn. The comparisons are negated so that a NaN fails them. The seed is
// fixed, so every run draws the same arguments.
bool sample_agrees() {
    std::uint64_t s = 0x853c49e6748fea9bull;
    auto next = [&s] {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(s >> 11) * 0x1p-53;
    };
    double x[4096], sn[4096], cs[4096];
    for (double& v : x) v = static_cast<float>((2.0 * next() - 1.0) * kAngleRange);
    approx_sin_cos(x, sn, cs, 4096);
    for (int i = 0; i < 4096; ++i)
        if (!(std::fabs(sn[i] - std::sin(x[i])) <= kSinCosBound / 4) ||
            !(std::fabs(cs[i] - std::cos(x[i])) <= kSinCosBound / 4))
            return false;
    // next() is below 1, so next() * 40 truncates to 0..39 and the exponents run from -20 to 19.
    for (int i = 0; i < 4096; ++i) {
        // Magnitudes over many octaves, every quadrant.
        const double y = static_cast<float>(std::ldexp(2.0 * next() - 1.0, static_cast<int>(next() * 40) - 20));
        const double xx = static_cast<float>(std::ldexp(2.0 * next() - 1.0, static_cast<int>(next() * 40) - 20));
        if (y == 0.0 && xx == 0.0) continue;
        if (!(std::fabs(approx_atan2(y, xx) - std::atan2(y, xx)) <= kAtan2Bound / 1000)) return false;
    }
    for (int i = 0; i < 4096; ++i) {
        const double v = (2.0 * next() - 1.0) * kExpRange, ref = std::exp(v);
        if (!(std::fabs(approx_exp(v) - ref) <= ref * kExpBound / 100)) return false;
    }
    return true;
}


QUAVREL_TARGET_FMA void sin_cos_avx2(const double* x, double* s, double* c, int n) {
    for (int i = 0; i < n; i += 4) {
        double in[4] = {};
        // A short last block is padded with zeros, and only its real lanes are written back: with
        // n = 6 the second pass uses x[4] and x[5] alone.
        for (int l = 0; l < 4 && i + l < n; ++l) in[l] = x[i + l];
        __m256d sv, cv;
        angles::sin_cos(_mm256_loadu_pd(in), sv, cv);
        double so[4], co[4];
        _mm256_storeu_pd(so, sv);
        _mm256_storeu_pd(co, cv);
        for (int l = 0; l < 4 && i + l < n; ++l) {
            s[i + l] = so[l];
            c[i + l] = co[l];
        }
    }
}

QUAVREL_TARGET_FMA double atan2_avx2(double y, double x) {
    double out[4];
    _mm256_storeu_pd(out, angles::atan2(_mm256_set1_pd(y), _mm256_set1_pd(x)));
    return out[0];
}

QUAVREL_TARGET_FMA double exp_avx2(double x) {
    double out[4];
    _mm256_storeu_pd(out, angles::exp(_mm256_set1_pd(x)));
    return out[0];
}

QUAVREL_TARGET_FMA void exps_avx2(const double* x, float* out, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        const __m256d in_range = _mm256_cmp_pd(angles::vabs(v), _mm256_set1_pd(kExpRange), _CMP_LE_OQ);
        // Arguments beyond kExpRange, and NaNs, become 0 here; their bits in ok are clear, so the
        // library's result replaces the placeholder below.
        const __m256d y = angles::exp(_mm256_and_pd(v, in_range));
        // The bound on exp is relative, so the margin handed over is y times kExpBound rather than
        // a constant.
        const int ok = angles::same_float(y, _mm256_mul_pd(y, _mm256_set1_pd(kExpBound))) & _mm256_movemask_pd(in_range);
        _mm_storeu_ps(out + i, _mm256_cvtpd_ps(y));
        if (ok != 0xf)
            for (int l = 0; l < 4; ++l)
                if (!(ok >> l & 1)) out[i + l] = static_cast<float>(std::exp(x[i + l]));
    }
    for (; i < n; ++i) out[i] = static_cast<float>(std::exp(x[i]));
}

QUAVREL_TARGET_FMA void phases_avx2(const float* a, const float* b, const float* energy, float floor, float* phase,
                                    int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        // Flipping the sign bit negates zeros too, as exact_phase does; the sign of a zero matters
        // to atan2.
        const __m256d y = _mm256_xor_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i)), _mm256_set1_pd(-0.0));
        const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(b + i));
        const __m256d s = _mm256_add_pd(angles::atan2(y, x), _mm256_set1_pd(kPhaseOffset));
        const int ok = angles::same_float(s, _mm256_set1_pd(kAtan2Bound));
        // Not-less-than also keeps a NaN energy, matching the scalar test energy < floor.
        const __m128 kept = _mm_cmpnlt_ps(_mm_loadu_ps(energy + i), _mm_set1_ps(floor));
        _mm_storeu_ps(phase + i, _mm_and_ps(_mm256_cvtpd_ps(s), kept));
        // Only lanes that are both kept and uncertain are redone: kept = 1011 and ok = 0111 leave
        // 1000, lane 3 alone.
        const int redo = _mm_movemask_ps(kept) & ~ok;
        if (redo)
            for (int l = 0; l < 4; ++l)
                if (redo >> l & 1) phase[i + l] = exact_phase(a[i + l], b[i + l]);
    }
    for (; i < n; ++i) phase[i] = energy[i] < floor ? 0.0f : exact_phase(a[i], b[i]);
}

#else

bool sample_agrees() { return false; }

#endif  // QUAVREL_AVX2

simd::LanePath& lanes() { return simd::lane_path<sample_agrees>(); }

}  // namespace

#if QUAVREL_AVX2
namespace angles {
// Entry i is atan(i / 8), from 0 up to atan(1) = pi/4.
const double kAtanEighths[9] = {0.0,
                                0.12435499454676144,
                                0.24497866312686414,
                                0.35877067027057225,
                                0.4636476090008061,
                                0.5585993153435624,
                                0.6435011087932844,
                                0.7188299996216245,
                                0.7853981633974483};
bool usable() { return lanes().on(); }
}  // namespace angles
#endif

void line_phases(const float* a, const float* b, const float* energy, float floor, float* phase, int n) {
#if QUAVREL_AVX2
    if (lanes().on()) return phases_avx2(a, b, energy, floor, phase, n);
#endif
    for (int i = 0; i < n; ++i) phase[i] = energy[i] < floor ? 0.0f : exact_phase(a[i], b[i]);
}

void float_exps(const double* x, float* out, int n) {
#if QUAVREL_AVX2
    if (lanes().on()) return exps_avx2(x, out, n);
#endif
    for (int i = 0; i < n; ++i) out[i] = static_cast<float>(std::exp(x[i]));
}

bool angle_lanes_active() { return lanes().on(); }

// Moves line_phases, float_exps and angles::usable together; the approx_ functions below ignore
// it.
bool set_angle_lanes(bool on) { return lanes().set(on); }

void approx_sin_cos(const double* x, double* s, double* c, int n) {
#if QUAVREL_AVX2
    if (simd::avx2_fma()) return sin_cos_avx2(x, s, c, n);
#endif
    for (int i = 0; i < n; ++i) {
        s[i] = std::sin(x[i]);
        c[i] = std::cos(x[i]);
    }
}

double approx_exp(double x) {
#if QUAVREL_AVX2
    if (simd::avx2_fma()) return exp_avx2(x);
#endif
    return std::exp(x);
}

double approx_atan2(double y, double x) {
#if QUAVREL_AVX2
    if (simd::avx2_fma()) return atan2_avx2(y, x);
#endif
    return std::atan2(y, x);
}

}  // namespace quavrel
