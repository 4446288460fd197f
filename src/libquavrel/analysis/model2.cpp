#include "analysis/model2.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "analysis/angle_lanes.h"
#include "analysis/fast_angles.h"
#include "analysis/fast_log10.h"
#include "analysis/fft.h"
#include "format/allocation_table.h"
#include "simd/vectors.h"

namespace quavrel {

namespace detail {

namespace {

constexpr int kLines = MODEL2_LINES;
constexpr int kParts = MODEL2_PARTITIONS;
constexpr int kFlush = 576;       // new samples per analysis
constexpr int kSyncFlush = 480;   // samples kept from the previous analysis
constexpr int kSubbands = 32;
static_assert(kFlush + kSyncFlush == MODEL2_HISTORY);

// Critical band edges in Hz.
constexpr double kCritBand[27] = {0,    100,  200,  300,  400,  510,  630,  770,   920,
                                  1080, 1270, 1480, 1720, 2000, 2320, 2700, 3150,  3700,
                                  4400, 5300, 6400, 7700, 9500, 12000, 15500, 25000, 30000};
// Least SNR in dB, by rounded critical band rate.
constexpr double kBmax[27] = {20.0, 20.0, 20.0, 20.0, 20.0, 17.0, 15.0, 10.0, 7.0,
                              4.4,  4.5,  4.5,  4.5,  4.5,  4.5,  4.5,  4.5,  4.5,
                              4.5,  4.5,  4.5,  4.5,  4.5,  4.5,  3.5,  3.5,  3.5};
constexpr double kNmt = 5.5;  // SNR needed by a noise-like partition
// Caps the smallest line threshold of a low subband (about 82 dB).
constexpr float kMinThresholdCap = 60802371420160.0f;

void read_quiet_thresholds(float* quiet_threshold, int table, const TableSource& source, const Messages& messages) {
    std::string name = "absthr_0";
    name.back() = static_cast<char>('0' + table);
    std::optional<std::string> text = source.read(name, messages);
    if (!text) fail(QUAVREL_ERROR_TABLE_MISSING, "Please check %s table\n", name.c_str());
    TableReader reader(std::move(*text), name);

    std::string line;
    long number = -1;
    if (!reader.next(line) || std::sscanf(line.c_str(), "table %ld", &number) != 1 ||
        number != table)
        fail(QUAVREL_ERROR_TABLE_MALFORMED, "error in absthr table %s", name.c_str());

    for (int j = 0; j < kLines; ++j) {
        if (!reader.next(line)) reader.fail(format_text("expected %d thresholds, found %d", kLines, j));
        const char* p = line.c_str();
        char* end = nullptr;
        const float v = std::strtof(p, &end);
        if (end == p) reader.fail("expected a threshold");
        for (p = end; *p == ' ' || *p == '\t' || *p == '\r'; ++p) {}
        if (*p != '\0') reader.fail("unexpected text after the threshold");
        // Divisors of the SNR step: positive, and small enough that a sum of
        // 17 of them stays finite.
        if (!(v > 0.0f) || !(v <= 3.4028234e38f / 17)) reader.fail("threshold not positive or too large");
        quiet_threshold[j] = v;
    }
    while (reader.next(line))
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            reader.fail(format_text("more than %d thresholds", kLines));
}

// The spreading of the partition energies: ecb[j] = sum over i of s[j][i] e[i]
// and cb[j] likewise of c, each in increasing i, eight rows j at a time.
// Where s is 0 the term is +0 (the energies are finite and not negative),
// which leaves a sum of such terms as it is.
constexpr int kSpreadLanes = 64;
typedef float v8f __attribute__((vector_size(32)));

QUAVREL_INLINE void spread_rows(const float* s_t, const float* e, const float* c, float* ecb, float* cb) {
    for (int j = 0; j < kSpreadLanes; j += 8) {
        v8f se = {}, sc = {};
        for (int i = 0; i < kParts; ++i) {
            v8f w;
            std::memcpy(&w, s_t + i * kSpreadLanes + j, sizeof w);
            se = se + w * e[i];
            sc = sc + w * c[i];
        }
        const int n = j + 8 <= kParts ? 8 : kParts - j;
        std::memcpy(ecb + j, &se, sizeof(float) * static_cast<size_t>(n));
        std::memcpy(cb + j, &sc, sizeof(float) * static_cast<size_t>(n));
    }
}

void spread_plain(const float* s_t, const float* e, const float* c, float* ecb, float* cb) {
    spread_rows(s_t, e, c, ecb, cb);
}
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 void spread_avx2(const float* s_t, const float* e, const float* c, float* ecb, float* cb) {
    spread_rows(s_t, e, c, ecb, cb);
}
#endif

void spread(const float* s_t, const float* e, const float* c, float* ecb, float* cb) {
#if QUAVREL_AVX2
    if (simd::avx2()) return spread_avx2(s_t, e, c, ecb, cb);
#endif
    spread_plain(s_t, e, c, ecb, cb);
}

}  // namespace

int model2_rate_index(double sample_rate) {
    const double rounded = std::trunc(sample_rate + 0.5);
    if (rounded == 32000.0) return 0;
    if (rounded == 44100.0) return 1;
    if (rounded == 48000.0) return 2;
    return -1;
}

namespace {

// cos and sin of x; at 0 (a floored line's phase, or a prediction from two)
// they are 1 and x exactly, without the call.
inline void cos_sin(double x, double& c, double& s) {
    if (x == 0.0) {
        c = 1.0;
        s = x;
    } else {
        c = std::cos(x);
        s = std::sin(x);
    }
}

}  // namespace

// The trigonometric part of a line's unpredictability.
void line_angles(float ph, float rp, float pp, LineTerms& t, int j) {
    cos_sin(ph, t.ca[j], t.sa[j]);
    // Without a predicted magnitude its terms are zeros whatever the angle
    // (only their sign could differ, and the squares below drop it).
    t.cb[j] = 1.0;
    t.sb[j] = 0.0;
    if (rp != 0.0f) cos_sin(pp, t.cb[j], t.sb[j]);
}

namespace {

QUAVREL_INLINE void unpredictability_lanes(const float* rn, const LineTerms& t, float* c, int from, int to) {
    using simd::load;
    using simd::v4d;
    int j = from;
    for (; j + 4 <= to; j += 4) {
        const v4d n = {rn[j], rn[j + 1], rn[j + 2], rn[j + 3]};
        const v4d p = {t.rp[j], t.rp[j + 1], t.rp[j + 2], t.rp[j + 3]};
        const v4d d1 = n * load(t.ca + j) - p * load(t.cb + j);
        const v4d d2 = n * load(t.sa + j) - p * load(t.sb + j);
        const v4d den = n + (v4d)((simd::v4l)p & 0x7fffffffffffffffLL);
        v4d sum = d1 * d1 + d2 * d2;
        // sqrt lane by lane as the library's (correctly rounded, as the instruction)
        sum = v4d{__builtin_sqrt(sum[0]), __builtin_sqrt(sum[1]), __builtin_sqrt(sum[2]), __builtin_sqrt(sum[3])};
        const v4d q = sum / (den != 0.0 ? den : 1.0);
        for (int l = 0; l < 4; ++l) c[j + l] = den[l] != 0.0 ? static_cast<float>(q[l]) : 0.0f;
    }
    for (; j < to; ++j) {
        const double n = rn[j], p = t.rp[j];
        const double d1 = n * t.ca[j] - p * t.cb[j];
        const double d2 = n * t.sa[j] - p * t.sb[j];
        const double den = n + std::fabs(p);
        c[j] = den != 0.0 ? static_cast<float>(std::sqrt(d1 * d1 + d2 * d2) / den) : 0.0f;
    }
}

void unpredictabilities_plain(const float* rn, const LineTerms& t, float* c) {
    unpredictability_lanes(rn, t, c, 0, MODEL2_LINES);
}
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 void unpredictabilities_avx2(const float* rn, const LineTerms& t, float* c) {
    unpredictability_lanes(rn, t, c, 0, MODEL2_LINES);
}
#endif

}  // namespace

#if QUAVREL_AVX2
// The angles' cosines and sines approximated (angles.h): the lines whose
// float the bound cannot settle go the library's way.
QUAVREL_TARGET_FMA void unpredictabilities_fast(const float* rn, const float* ph, const float* rp, const float* pp,
                                                float* c, int n) {
    const __m256d range = _mm256_set1_pd(kAngleRange);
    // The approximations' distance carried to the quotient, with room for
    // both computations' roundings (the unit is 2^-53).
    const __m256d base_margin = _mm256_set1_pd(4.0 * kSinCosBound + 16.0 * 0x1p-53);
    const __m256d rel_margin = _mm256_set1_pd(16.0 * 0x1p-53);
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m256d vn = _mm256_cvtps_pd(_mm_loadu_ps(rn + j));
        const __m256d vp = _mm256_cvtps_pd(_mm_loadu_ps(rp + j));
        const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(ph + j));
        const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(pp + j));
        __m256d sa, ca, sb, cb;
        angles::sin_cos(a, sa, ca);
        angles::sin_cos(b, sb, cb);
        // Without a predicted magnitude its terms are 1 and 0, as the library's way.
        const __m256d predicted = _mm256_cmp_pd(vp, zero, _CMP_NEQ_UQ);
        cb = _mm256_blendv_pd(one, cb, predicted);
        sb = _mm256_and_pd(sb, predicted);
        const __m256d d1 = _mm256_sub_pd(_mm256_mul_pd(vn, ca), _mm256_mul_pd(vp, cb));
        const __m256d d2 = _mm256_sub_pd(_mm256_mul_pd(vn, sa), _mm256_mul_pd(vp, sb));
        const __m256d den = _mm256_add_pd(vn, angles::vabs(vp));
        const __m256d some = _mm256_cmp_pd(den, zero, _CMP_NEQ_UQ);
        const __m256d sum = _mm256_add_pd(_mm256_mul_pd(d1, d1), _mm256_mul_pd(d2, d2));
        const __m256d q = _mm256_div_pd(_mm256_sqrt_pd(sum), _mm256_blendv_pd(one, den, some));
        const __m256d margin = _mm256_add_pd(base_margin, _mm256_mul_pd(rel_margin, q));
        const __m256d in_range =
            _mm256_and_pd(_mm256_cmp_pd(angles::vabs(a), range, _CMP_LE_OQ),
                          _mm256_or_pd(_mm256_cmp_pd(angles::vabs(b), range, _CMP_LE_OQ),
                                       _mm256_cmp_pd(vp, zero, _CMP_EQ_OQ)));
        // A zero denominator gives 0 either way.
        const int settled = (angles::same_float(q, margin) & _mm256_movemask_pd(in_range)) |
                            (~_mm256_movemask_pd(some) & 0xf);
        _mm_storeu_ps(c + j, _mm256_cvtpd_ps(_mm256_and_pd(q, some)));
        if (settled != 0xf)
            for (int l = 0; l < 4; ++l)
                if (!(settled >> l & 1)) c[j + l] = unpredictability(rn[j + l], ph[j + l], rp[j + l], pp[j + l]);
    }
    for (; j < n; ++j) c[j] = unpredictability(rn[j], ph[j], rp[j], pp[j]);
}
#endif

void unpredictabilities(const float* rn, const LineTerms& t, float* c) {
#if QUAVREL_AVX2
    if (simd::avx2()) return unpredictabilities_avx2(rn, t, c);
#endif
    unpredictabilities_plain(rn, t, c);
}

namespace {

// float(sqrt(double(e))) is the float square root of e, correctly rounded
// (a double carries more than twice a float's digits, so rounding twice is
// harmless), which the instruction gives eight lanes at a time.
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 void magnitudes_avx2(const float* e, float* r) {
    int j = 0;
    for (; j + 8 <= MODEL2_LINES; j += 8) _mm256_storeu_ps(r + j, _mm256_sqrt_ps(_mm256_loadu_ps(e + j)));
    for (; j < MODEL2_LINES; ++j) r[j] = static_cast<float>(std::sqrt(static_cast<double>(e[j])));
}
#endif

}  // namespace

void magnitudes(const float* e, float* r) {
#if QUAVREL_AVX2
    if (simd::avx2()) return magnitudes_avx2(e, r);
#endif
    for (int j = 0; j < MODEL2_LINES; ++j) r[j] = static_cast<float>(std::sqrt(static_cast<double>(e[j])));
}

void line_unpredictabilities(const float* rn, const float* ph, LineTerms& t, float* c) {
#if QUAVREL_AVX2
    if (angles::usable()) return unpredictabilities_fast(rn, ph, t.rp, t.pp, c, MODEL2_LINES);
#endif
    for (int j = 0; j < MODEL2_LINES; ++j) line_angles(ph[j], t.rp[j], t.pp[j], t, j);
    unpredictabilities(rn, t, c);
}

float unpredictability(float rn, float ph, float rp, float pp) {
    LineTerms t;
    t.rp[0] = rp;
    t.pp[0] = pp;
    line_angles(ph, rp, pp, t, 0);
    float c = 0.0f;
    unpredictability_lanes(&rn, t, &c, 0, 1);
    return c;
}

}  // namespace detail

using namespace detail;

namespace {

// Moves the history on by one analysis' worth of new samples.
void take_granule(const Sample* samples, Sample* history) {
    for (int j = 0; j < kSyncFlush; ++j) history[j] = history[j + kFlush];
    for (int j = 0; j < kFlush; ++j) history[kSyncFlush + j] = samples[j];
}

}  // namespace

struct PsychoModel2::Impl {
    Impl(TableSource t, Messages m) : source(std::move(t)), messages(m) {}
    TableSource source;
    Messages messages;

    bool init = false;
    bool announced = false;  // the table notice has been printed
    int rate_index = -1;
    float window[FFT_SIZE] = {};
    float quiet_threshold[kLines] = {};
    int partition[kLines] = {};
    int partition_lines[kParts] = {};
    float partition_rate[kParts] = {};
    // The spreading function, transposed: s_t[i][j] spreads partition i into
    // j (zero past column 62).
    float s_t[kParts][kSpreadLanes] = {};
    float rnorm[kParts] = {};
    double tmn[kParts] = {};

    // Magnitudes and phases of the two latest analyses of each channel.
    float r[2][2][kLines] = {};
    float saved_phase[2][2][kLines] = {};
    int new_slot = 0, old_slot = 1, oldest_slot = 0;

    float wsamp_r[FFT_SIZE] = {};
    float energy[FFT_SIZE] = {};
    float phi[FFT_SIZE] = {};  // entry 0 is never written by fft and stays 0
    float c[kLines] = {};
    float fthr[kLines] = {};
    float grouped_e[kParts] = {}, grouped_c[kParts] = {};
    float ecb[kParts] = {}, cb[kParts] = {}, bc[kParts] = {}, nb[kParts] = {};
    float granule_snr[2][kSubbands] = {};
    LineTerms lines;

    void start(double sample_rate, bool announce);
    void analyse(const Sample* history, int channel, float* snr);
};

void PsychoModel2::Impl::start(double sample_rate, bool announce) {
    rate_index = model2_rate_index(sample_rate);
    if (rate_index < 0) {
        const double rounded = std::trunc(sample_rate + 0.5);
        const int shown = rounded > -2147483648.0 && rounded < 2147483648.0 ? static_cast<int>(rounded) : 0;
        fail(QUAVREL_ERROR_MODEL_RATE, "error, invalid sampling frequency: %d Hz\n", shown);
    }
    if (announce) {
        messages.notice("absthr[][] sampling frequency index: %d\n", rate_index);
        announced = true;
        read_quiet_thresholds(quiet_threshold, rate_index, source, messages);
    } else {
        try {
            read_quiet_thresholds(quiet_threshold, rate_index, source, messages);
        } catch (const Failure&) {
            messages.notice("absthr[][] sampling frequency index: %d\n", rate_index);
            throw;
        }
    }

    // pi/512 from a 15-digit pi; the value is part of the defined output.
    for (int i = 0; i < FFT_SIZE; ++i)
        window[i] = static_cast<float>(0.5 * (1.0 - std::cos((i - 0.5) * 0.006135923151542559)));

    // Critical band rate of every line, piecewise linear in frequency.
    float rate[kLines];
    const float step = static_cast<float>(sample_rate * 0.0009765625);
    for (int i = 0; i < kLines; ++i) {
        const float f = step * i;
        int k = 1;
        while (k < 26 && f > kCritBand[k]) ++k;
        rate[i] = static_cast<float>((f - kCritBand[k - 1]) / (kCritBand[k] - kCritBand[k - 1]) + (k - 1));
    }

    // Partitions: runs of lines within 0.33 Bark of their first line.
    int p = 0, count = 1;
    float start_rate = rate[0];
    partition[0] = 0;
    partition_rate[0] = rate[0];
    for (int i = 1; i < kLines; ++i) {
        if (rate[i] - start_rate > 0.33) {
            if (p + 1 >= kParts) fail(QUAVREL_ERROR_INTERNAL, "psycho_ii: more than %d partitions\n", kParts);
            partition_rate[p] = partition_rate[p] / count;
            partition_lines[p] = count;
            ++p;
            partition_rate[p] = rate[i];
            start_rate = rate[i];
            count = 1;
        } else {
            partition_rate[p] = partition_rate[p] + rate[i];
            ++count;
        }
        partition[i] = p;
    }
    partition_rate[p] = partition_rate[p] / count;
    partition_lines[p] = count;

    // Spreading function over all 63 rows and columns, used or not.
    for (int j = 0; j < kParts; ++j) {
        for (int i = 0; i < kParts; ++i) {
            const double tx = (partition_rate[j] - partition_rate[i]) * 1.05;
            const double q = tx >= 0.5 && tx <= 2.5 ? 8.0 * ((tx - 0.5) * (tx - 0.5) - 2.0 * (tx - 0.5)) : 0.0;
            const double t = tx + 0.474;
            const double ty = 15.811389 + 7.5 * t - 17.5 * std::sqrt(1.0 + t * t);
            s_t[i][j] = ty <= -100.0 ? 0.0f : static_cast<float>(std::exp((q + ty) * 0.2302585093));
        }
    }
    for (int j = 0; j < kParts; ++j) {
        tmn[j] = 15.5 + partition_rate[j] > 24.5 ? 15.5 + partition_rate[j] : 24.5;
        float sum = 0.0f;
        for (int i = 0; i < kParts; ++i) sum += s_t[i][j];
        rnorm[j] = sum;
    }
    init = true;
}

void PsychoModel2::Impl::analyse(const Sample* history, int channel, float* snr) {
    for (int j = 0; j < FFT_SIZE; ++j) wsamp_r[j] = static_cast<float>(window[j] * history[j]);
    fft(wsamp_r, energy, phi, FFT_SIZE);

    // The slot about to be written still holds the analysis before the
    // previous one; the selectors are shared by the channels.
    if (new_slot == 0) {
        new_slot = 1;
        oldest_slot = 1;
    } else {
        new_slot = 0;
        oldest_slot = 0;
    }
    old_slot = 1 - old_slot;

    // The predictions first: the new analysis goes into the oldest slot.
    float (*R)[kLines] = r[channel];
    float (*P)[kLines] = saved_phase[channel];
    for (int j = 0; j < kLines; ++j) {
        lines.rp[j] = 2.0f * R[old_slot][j] - R[oldest_slot][j];
        lines.pp[j] = 2.0f * P[old_slot][j] - P[oldest_slot][j];
    }
    magnitudes(energy, R[new_slot]);
    for (int j = 0; j < kLines; ++j) P[new_slot][j] = phi[j];
    // The library's cosines and sines, then the rest of every line's
    // unpredictability, four lines at a time.
    line_unpredictabilities(R[new_slot], phi, lines, c);

    // Energies by partition, each sum in line order; a partition's lines are
    // consecutive, so its sum stays in a register until the next begins.
    for (int j = 0; j < kParts; ++j) grouped_e[j] = grouped_c[j] = 0.0f;
    {
        int part = partition[0];
        float e = 0.0f, ec = 0.0f;
        for (int j = 0; j < kLines; ++j) {
            if (partition[j] != part) {
                grouped_e[part] = e;
                grouped_c[part] = ec;
                part = partition[j];
                e = grouped_e[part];
                ec = grouped_c[part];
            }
            e += energy[j];
            ec += energy[j] * c[j];
        }
        grouped_e[part] = e;
        grouped_c[part] = ec;
    }

    spread(&s_t[0][0], grouped_e, grouped_c, ecb, cb);
    for (int j = 0; j < kParts; ++j) cb[j] = ecb[j] != 0.0f ? cb[j] / ecb[j] : 0.0f;

    double log_cb[kParts];
    for (int j = 0; j < kParts; ++j) {
        if (cb[j] < 0.05) cb[j] = 0.05f;
        else if (cb[j] > 0.5) cb[j] = 0.5f;
        log_cb[j] = cb[j];
    }
    log_exact(log_cb, log_cb, kParts);
    double exponents[kParts];
    for (int j = 0; j < kParts; ++j) {
        const double tb = -0.434294482 * log_cb[j] - 0.301029996;
        float v = static_cast<float>(tb * tmn[j] + (1.0 - tb) * kNmt);
        const int band = static_cast<int>(partition_rate[j] + 0.5);
        const double least = kBmax[band < 26 ? band : 26];
        if (least > v) v = static_cast<float>(least);
        exponents[j] = -v * 0.2302585093;
    }
    float_exps(exponents, bc, kParts);

    for (int j = 0; j < kParts; ++j)
        nb[j] = rnorm[j] != 0.0f && partition_lines[j] != 0 ? ecb[j] * bc[j] / (rnorm[j] * partition_lines[j]) : 0.0f;

    for (int j = 0; j < kLines; ++j)
        fthr[j] = quiet_threshold[j] > nb[partition[j]] ? quiet_threshold[j] : nb[partition[j]];

    // Each subband spans 17 lines, sharing its last with the next.
    double ratios[kSubbands];
    for (int sb = 0; sb < kSubbands; ++sb) {
        float ratio;
        float e = 0.0f;
        if (sb < 13) {
            float m = kMinThresholdCap;
            for (int j = 16 * sb; j <= 16 * sb + 16; ++j) {
                if (fthr[j] < m) m = fthr[j];
                e += energy[j];
            }
            ratio = e / (17 * m);
        } else {
            float t = 0.0f;
            for (int j = 16 * sb; j <= 16 * sb + 16; ++j) {
                e += energy[j];
                t += fthr[j];
            }
            ratio = e / t;
        }
        ratios[sb] = ratio;
    }
    log_exact(ratios, ratios, kSubbands);
    for (int sb = 0; sb < kSubbands; ++sb) snr[sb] = static_cast<float>(4.342944819 * ratios[sb]);
}

PsychoModel2::PsychoModel2(TableSource tables, Messages messages)
    : impl_(std::make_unique<Impl>(std::move(tables), messages)) {}
PsychoModel2::~PsychoModel2() = default;

void PsychoModel2::prepare(double sample_rate) {
    if (!impl_->init) impl_->start(sample_rate, false);
}

void PsychoModel2::reset() {
    Impl& m = *impl_;
    for (auto& channel : m.r)
        for (auto& slot : channel)
            for (float& v : slot) v = 0.0f;
    for (auto& channel : m.saved_phase)
        for (auto& slot : channel)
            for (float& v : slot) v = 0.0f;
    m.new_slot = 0;
    m.old_slot = 1;
    m.oldest_slot = 0;
}

void PsychoModel2::announce(bool on) { impl_->announced = !on; }

void PsychoModel2::analyse(const Sample* samples, Sample* history, int channel, float* smr_out,
                           double sample_rate) {
    Impl& m = *impl_;
    if (!m.init) m.start(sample_rate, true);
    if (!m.announced) {
        m.messages.notice("absthr[][] sampling frequency index: %d\n", m.rate_index);
        m.announced = true;
    }
    if (channel < 0 || channel > 1) fail(QUAVREL_ERROR_INTERNAL, "psycho_ii: invalid channel %d\n", channel);

    for (int g = 0; g < 2; ++g) {
        take_granule(samples + g * kFlush, history);
        m.analyse(history, channel, m.granule_snr[g]);
    }
    for (int sb = 0; sb < kSubbands; ++sb)
        smr_out[sb] = m.granule_snr[0][sb] > m.granule_snr[1][sb] ? m.granule_snr[0][sb] : m.granule_snr[1][sb];
}

void PsychoModel2::feed(const Sample* samples, Sample* history) {
    for (int g = 0; g < 2; ++g) take_granule(samples + g * kFlush, history);
}

detail::Model2View PsychoModel2::view() const {
    const Impl& m = *impl_;
    Model2View v;
    v.rate_index = m.init ? m.rate_index : -1;
    v.window = m.window;
    v.quiet_threshold = m.quiet_threshold;
    v.partition = m.partition;
    v.partition_lines = m.partition_lines;
    v.partition_rate = m.partition_rate;
    v.energy = m.energy;
    v.phi = m.phi;
    v.c = m.c;
    v.cb = m.cb;
    v.r = &m.r[0][0][0];
    v.saved_phase = &m.saved_phase[0][0][0];
    v.granule_snr = &m.granule_snr[0][0];
    return v;
}

}  // namespace quavrel
