#include "analysis/model1/internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "analysis/fast_log10.h"
#include "analysis/fft.h"

namespace quavrel::detail {

namespace {

constexpr int kBlock = FFT_SIZE;

const double* hann_window() {
    static const struct Window {
        double v[kBlock];
        Window() {
            const double s = std::pow(2.6666666666666665, 0.5);
            // pi/512 from a 15-digit pi; the value is part of the defined output.
            for (int i = 0; i < kBlock; ++i)
                v[i] = s * 0.5 * (1.0 - std::cos(i * 0.006135923151542559)) / 1024.0;
        }
    } window;
    return window.v;
}

// The window times 2^-15 for samples as they come: the products are those of
// the scaled samples (a power of two moves no rounding).
const double* sample_window() {
    static const struct Window {
        double v[kBlock];
        Window() {
            const double* w = hann_window();
            for (int i = 0; i < kBlock; ++i) v[i] = w[i] * 3.0517578125e-05;
        }
    } window;
    return window.v;
}

typedef float v4f __attribute__((vector_size(16)));

}  // namespace

int analysis_block(Sample* fifo, int& off, const Sample* samples) {
    // The FIFO is circular: the frame goes in as two straight pieces.
    const int head = std::min(FRAME_SAMPLES, FIFO_SIZE - off);
    std::memcpy(fifo + off, samples, sizeof(Sample) * head);
    std::memcpy(fifo, samples + head, sizeof(Sample) * (FRAME_SAMPLES - head));
    // The block ends 320 samples before the frame does: 192 samples of the
    // previous frame, then the first 832 of this one.
    const int start = (off + 1216) % FIFO_SIZE;
    off = (off + FRAME_SAMPLES) % FIFO_SIZE;
    return start;
}

namespace {

QUAVREL_INLINE v4d wide(const double* p) { return simd::load(p); }
QUAVREL_INLINE v4d wide(const Sample* p) {
    static_assert(sizeof(Sample) == sizeof(float));
    v4f s;
    std::memcpy(&s, p, sizeof s);
    return __builtin_convertvector(s, v4d);
}

// y = block * window in single precision, four samples at a time.
template <class T>
QUAVREL_INLINE void windowed(const T* src, const double* window, float* y, int n) {
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const v4f f = __builtin_convertvector(wide(src + i) * simd::load(window + i), v4f);
        std::memcpy(y + i, &f, sizeof f);
    }
    for (; i < n; ++i) y[i] = static_cast<float>(static_cast<double>(src[i]) * window[i]);
}

template <class T>
void windowed_plain(const T* src, const double* window, float* y, int n) {
    windowed(src, window, y, n);
}

// The energies as doubles, those below the floor as 1 (whose logarithm goes unused).
QUAVREL_INLINE void floored(const float* energy, double* lg) {
    for (int i = 0; i < LINES; i += 4) {
        v4f e;
        std::memcpy(&e, energy + i, sizeof e);
        const v4d d = __builtin_convertvector(e, v4d);
        simd::store(lg + i, d >= 1e-20 ? d : simd::splat(1.0));
    }
}

// The levels, into the spectrum (unlabelled, unlisted) and beside it.
QUAVREL_INLINE void line_levels(const float* energy, const double* lg, Spectrum& power, double* level) {
    for (int i = 0; i < LINES; i += 4) {
        v4f e;
        std::memcpy(&e, energy + i, sizeof e);
        const v4d d = __builtin_convertvector(e, v4d);
        const v4d l = d >= 1e-20 ? 10.0 * simd::load(lg + i) + kLevelOffset : simd::splat(FLOOR_DB + kLevelOffset);
        simd::store(level + i, l);
        for (int k = 0; k < 4; ++k) {
            power[i + k].level_db = l[k];
            power[i + k].label = NOT_COMPONENT;
            power[i + k].link = UNLISTED;
        }
    }
}

void floored_plain(const float* energy, double* lg) { floored(energy, lg); }
void line_levels_plain(const float* energy, const double* lg, Spectrum& power, double* level) {
    line_levels(energy, lg, power, level);
}
#if QUAVREL_AVX2
template <class T>
QUAVREL_TARGET_AVX2 void windowed_avx2(const T* src, const double* window, float* y, int n) {
    windowed(src, window, y, n);
}
QUAVREL_TARGET_AVX2 void floored_avx2(const float* energy, double* lg) { floored(energy, lg); }
QUAVREL_TARGET_AVX2 void line_levels_avx2(const float* energy, const double* lg, Spectrum& power, double* level) {
    line_levels(energy, lg, power, level);
}
#endif

// The ring holds samples scaled to +-1 (doubles) or as they come.
template <class T>
void spectrum(const T* ring, int ring_size, int start, Spectrum& power, double* level, double* sb_level,
              float* line_energy) {
    const double* window = std::is_same_v<T, Sample> ? sample_window() : hann_window();
#if QUAVREL_AVX2
    const bool avx2 = simd::avx2();
#endif
    float y[kBlock];
    const int first = std::min(kBlock, ring_size - start);
#if QUAVREL_AVX2
    if (avx2) {
        windowed_avx2(ring + start, window, y, first);
        windowed_avx2(ring, window + first, y + first, kBlock - first);
    } else
#endif
    {
        windowed_plain(ring + start, window, y, first);
        windowed_plain(ring, window + first, y + first, kBlock - first);
    }
    fft2(y, line_energy, kBlock);

    // The logarithms all at once.
    double lg[LINES];
#if QUAVREL_AVX2
    if (avx2) floored_avx2(line_energy, lg);
    else
#endif
        floored_plain(line_energy, lg);
    log10_exact(lg, lg, LINES);
#if QUAVREL_AVX2
    if (avx2) line_levels_avx2(line_energy, lg, power, level);
    else
#endif
        line_levels_plain(line_energy, lg, power, level);

    // Four subbands' sums side by side: each extended-precision add waits for
    // the one before it in its own sum only. A sum of the energies from
    // 1e-20 / 2^30 is the sum of the scaled ones divided by 2^30 at every
    // step (the scale is a power of two, far from the format's limits), so
    // the scale goes on once at the end.
    static_assert(SBLIMIT % 4 == 0);
    const long double start_sum = static_cast<long double>(1e-20) / kSubbandScale;
    for (int sb = 0; sb < SBLIMIT; sb += 4) {
        long double sum[4] = {start_sum, start_sum, start_sum, start_sum};
        for (int j = 16 * sb; j < 16 * sb + 16; ++j)
            for (int k = 0; k < 4; ++k) sum[k] += line_energy[j + 16 * k];
        for (int k = 0; k < 4; ++k) sb_level[sb + k] = static_cast<double>(sum[k] * kSubbandScale);
    }
    log10_exact(sb_level, sb_level, SBLIMIT);
    for (int sb = 0; sb < SBLIMIT; ++sb) sb_level[sb] = 10.0 * sb_level[sb];
}

}  // namespace

void line_spectrum(const double* ring, int ring_size, int start, Spectrum& power, double* sb_level,
                   float* line_energy) {
    LineLevels level;
    spectrum(ring, ring_size, start, power, level.at(), sb_level, line_energy);
}
void line_spectrum(const Sample* ring, int ring_size, int start, Spectrum& power, double* sb_level,
                   float* line_energy) {
    LineLevels level;
    spectrum(ring, ring_size, start, power, level.at(), sb_level, line_energy);
}

void line_spectrum_levels(const Sample* ring, int ring_size, int start, Spectrum& power, double* level,
                          double* sb_level, float* line_energy) {
    spectrum(ring, ring_size, start, power, level, sb_level, line_energy);
}

}  // namespace quavrel::detail
