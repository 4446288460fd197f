#include "analysis/model1/model1.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "simd/vectors.h"
#include "format/allocation_table.h"
#include "analysis/angle_lanes.h"
#include "analysis/fft.h"
#include "analysis/fast_log10.h"

namespace quavrel {

namespace detail {

namespace {

using simd::v4d;
using simd::v4l;

constexpr int kBlock = FFT_SIZE;
constexpr int kDbTableSize = 1000;
// 10 log10 of the line energies is shifted by this much; 2^30 in the
// subband sums stands for the same shift.
constexpr double kLevelOffset = 90.309;
constexpr double kSubbandScale = 1073741824.0;

// dbtable[i] = 10 log10(1 + 10^(-i/100)): what the power sum of two levels i/10 dB
// apart adds to the larger one. Built before main, so add_db needs no guard.
const struct DbTable {
    double v[kDbTableSize];
    DbTable() {
        for (int i = 0; i < kDbTableSize; ++i) v[i] = 10.0 * std::log10(1.0 + std::pow(10.0, 0.01 * i)) - 0.1 * i;
    }
} kDbTable;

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

// --- table file parsing ---------------------------------------------------

bool scan_int(const char*& p, int& out) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p || v < -1000000000L || v > 1000000000L) return false;
    out = static_cast<int>(v);
    p = end;
    return true;
}

bool scan_double(const char*& p, double& out) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p) return false;
    out = v;
    p = end;
    return true;
}

bool only_space(const char* p) {
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    return *p == '\0';
}

int read_count(TableReader& reader, int lo, int hi, const char* what) {
    std::string line;
    int n = 0;
    const char* p = nullptr;
    if (!reader.next(line) || !scan_int(p = line.c_str(), n) || !only_space(p))
        reader.fail(std::string("expected the number of ") + what);
    if (n < lo || n > hi) reader.fail(format("number of %s outside %d..%d", what, lo, hi));
    return n;
}

std::vector<int> read_band_boundaries(int digit, const TableSource& source, const Messages& messages) {
    std::string name = "2cb1";
    name[3] = static_cast<char>('0' + digit);
    std::optional<std::string> text = source.read(name, messages);
    if (!text) fail(QUAVREL_ERROR_TABLE_MISSING, "Please check %s boundary table\n", name.c_str());
    TableReader reader(std::move(*text), name);

    // Strictly ascending within 0..512 bounds the count.
    const int crit_band = read_count(reader, 2, LINES + 1, "boundaries");
    std::vector<int> cbound(static_cast<size_t>(crit_band));
    std::string line;
    for (int i = 0; i < crit_band; ++i) {
        int row = 0, value = 0;
        const char* p = nullptr;
        if (!reader.next(line) || !scan_int(p = line.c_str(), row) || !scan_int(p, value) ||
            row != i)
            fail(QUAVREL_ERROR_TABLE_MALFORMED, "Please check index %d in cbound table %s\n", i, name.c_str());
        if (!only_space(p)) reader.fail("unexpected text after the boundary");
        if (value < 0 || value > LINES) reader.fail("boundary outside 0..512");
        if (i > 0 && value <= cbound[i - 1]) reader.fail("boundaries not ascending");
        cbound[i] = value;
    }
    return cbound;
}

std::vector<ThresholdEntry> read_threshold_entries(int digit, const TableSource& source, const Messages& messages) {
    std::string name = "2th1";
    name[3] = static_cast<char>('0' + digit);
    std::optional<std::string> text = source.read(name, messages);
    if (!text) fail(QUAVREL_ERROR_TABLE_MISSING, "Please check frequency and cband table %s\n", name.c_str());
    TableReader reader(std::move(*text), name);

    // Strictly ascending lines within 0..511 bound the count.
    const int sub_size = read_count(reader, 2, LINES + 1, "entries");
    std::vector<ThresholdEntry> ltg(static_cast<size_t>(sub_size));
    std::string line;
    for (int i = 1; i < sub_size; ++i) {
        int row = 0;
        ThresholdEntry& e = ltg[i];
        const char* p = nullptr;
        if (!reader.next(line) || !scan_int(p = line.c_str(), row) || !scan_int(p, e.line_index) ||
            !scan_double(p, e.band_rate) || !scan_double(p, e.quiet_db) || row != i)
            fail(QUAVREL_ERROR_TABLE_MALFORMED, "Please check index %d in freq-cb table %s\n", i, name.c_str());
        if (!only_space(p)) reader.fail("unexpected text after the threshold in quiet");
        if (e.line_index < 0 || e.line_index >= LINES) reader.fail("line number outside 0..511");
        if (i > 1 && e.line_index <= ltg[i - 1].line_index) reader.fail("line numbers not ascending");
        if (!std::isfinite(e.band_rate) || (i > 1 && e.band_rate <= ltg[i - 1].band_rate))
            reader.fail("critical band rates not ascending");
        if (!std::isfinite(e.quiet_db)) reader.fail("threshold in quiet is not a finite number");
    }
    return ltg;
}

void empty_line(SpectrumLine& l) {
    l.level_db = FLOOR_DB;
    l.label = NOT_COMPONENT;
    l.link = UNLISTED;
}

// Half-width of the neighbourhood a tonal component must dominate.
constexpr int tonal_width_of(int line) {
    if (line >= 3 && line <= 62) return 2;
    if (line >= 63 && line <= 126) return 3;
    if (line >= 127 && line <= 254) return 6;
    if (line >= 255 && line <= 500) return 12;
    return 0;
}
struct TonalWidths {
    unsigned char w[LINES];
    constexpr TonalWidths() : w() {
        for (int i = 0; i < LINES; ++i) w[i] = static_cast<unsigned char>(tonal_width_of(i));
    }
};
constexpr TonalWidths kTonalWidths;
int tonal_width(int line) { return kTonalWidths.w[line]; }

// Removes the components of one list that lie below the threshold in quiet.
void drop_inaudible(Spectrum& power, const std::vector<ThresholdEntry>& ltg, int& head) {
    int prev = LIST_END;
    for (int i = head; i != LIST_END;) {
        const int next = power[i].link;
        if (power[i].level_db < ltg[power[i].entry].quiet_db) {
            if (prev == LIST_END) head = next;
            else power[prev].link = next;
            empty_line(power[i]);
        } else {
            prev = i;
        }
        i = next;
    }
}

}  // namespace

double add_db(double a, double b) {
    const double d = 10.0 * (a - b);
    // trunc(d) > 990 exactly when d >= 991; testing first keeps the
    // conversion in range for any finite levels.
    if (d >= 991.0) return a;
    if (d <= -991.0) return b;
    // e = trunc(d); e >= 0 ? a + table[e] : b + table[-e]. Which level is the
    // larger is as good as random, so a is chosen by a mask (e >= 0 exactly
    // when d > -1) rather than a branch, and |e| is the truncation of |d|.
    const int idx = static_cast<int>(std::fabs(d));
#if defined(__SSE2__)
    const __m128d pick_a = _mm_cmpgt_sd(_mm_set_sd(d), _mm_set_sd(-1.0));
    const __m128d base = _mm_or_pd(_mm_and_pd(pick_a, _mm_set_sd(a)), _mm_andnot_pd(pick_a, _mm_set_sd(b)));
    return _mm_cvtsd_f64(_mm_add_sd(base, _mm_set_sd(kDbTable.v[idx])));
#else
    return (d > -1.0 ? a : b) + kDbTable.v[idx];
#endif
}

Tables read_tables(int digit, const TableSource& source, const Messages& messages) {
    Tables t;
    t.cbound = read_band_boundaries(digit, source, messages);
    t.ltg = read_threshold_entries(digit, source, messages);
    t.noise = noise_bands(t.cbound);
    return t;
}

void map_entries(Spectrum& power, const std::vector<ThresholdEntry>& ltg) {
    for (size_t i = 1; i < ltg.size(); ++i)
        for (int j = ltg[i - 1].line_index; j <= ltg[i].line_index; ++j)
            power[j].entry = static_cast<int>(i);
}

namespace {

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

// Room on either side of the levels for the neighbourhood loads of the
// tonal test, which lines below 0 or above 511 never pass.
constexpr int kMargin = 16;
struct LineLevels {
    double v[kMargin + LINES + kMargin];
    LineLevels() {
        for (double& x : v) x = FLOOR_DB;
    }
    double* at() { return v + kMargin; }
};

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

namespace {

// The local maxima of lines 2..499 in ascending order (found without
// branching on the levels: their pattern is noise); returns their count.
int local_maxima_plain(const double* level, int* maxima) {
    int n = 0;
    for (int i = 2; i < 500; ++i) {
        const double l = level[i];
        maxima[n] = i;
        n += static_cast<int>(l > level[i - 1]) & static_cast<int>(l >= level[i + 1]);
    }
    return n;
}

// Whether a line c +- 2..w stands 7 dB below line c or less (level(i): line
// i's level). Whether any neighbour reaches the edge is whether the loudest
// does: no early exit, whose place would be a guess for noise.
template <class Level>
bool reaches_edge(Level level, int c, int w) {
    const double edge = level(c) - 7.0;
    double below = -INFINITY, above = -INFINITY;
    for (int k = 2; k <= w; ++k) {
        below = std::max(below, level(c - k));
        above = std::max(above, level(c + k));
    }
    return edge < below || edge < above;
}

// The test of each of the n maxima on the levels as they come, by maximum.
void edge_tests_plain(const double* level, const int* maxima, int n, bool* reaches) {
    for (int m = 0; m < n; ++m)
        reaches[m] = reaches_edge([level](int i) { return level[i]; }, maxima[m], tonal_width(maxima[m]));
}

bool edge_reached_plain(const double* level, int c) {
    return reaches_edge([level](int i) { return level[i]; }, c, tonal_width(c));
}

#if QUAVREL_AVX2
// The lanes' positions for each pattern of four comparisons, and their count.
struct SetLanes {
    int at[16][4];
    int count[16];
    constexpr SetLanes() : at(), count() {
        for (int m = 0; m < 16; ++m)
            for (int l = 0; l < 4; ++l)
                if (m >> l & 1) at[m][count[m]++] = l;
    }
};
constexpr SetLanes kSetLanes;

// Four lines at a time; a pattern's lines are stored at once and the count
// moves past those that are maxima.
QUAVREL_TARGET_AVX2 int local_maxima_avx2(const double* level, int* maxima) {
    int n = 0;
    for (int i = 2; i < 500; i += 4) {
        const __m256d l = _mm256_loadu_pd(level + i);
        const __m256d m = _mm256_and_pd(_mm256_cmp_pd(l, _mm256_loadu_pd(level + i - 1), _CMP_GT_OQ),
                                        _mm256_cmp_pd(l, _mm256_loadu_pd(level + i + 1), _CMP_GE_OQ));
        const int bits = _mm256_movemask_pd(m) & (i + 4 <= 500 ? 0xf : (1 << (500 - i)) - 1);
        const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSetLanes.at[bits]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(maxima + n), _mm_add_epi32(at, _mm_set1_epi32(i)));
        n += kSetLanes.count[bits];
    }
    return n;
}

QUAVREL_TARGET_AVX2 inline __m256d over(const double* p, __m256d e) {
    return _mm256_cmp_pd(_mm256_loadu_pd(p), e, _CMP_GT_OQ);
}

// The neighbours within w on each side in lanes; where w - 1 is no multiple
// of four the loads overlap, which leaves whether any reaches the edge alone
// (the level array's margins hold the loads past its ends).
QUAVREL_TARGET_AVX2 inline bool edge_reached_lanes(const double* level, int c) {
    const double* l = level + c;
    const double edge = l[0] - 7.0;
    const __m256d e = _mm256_set1_pd(edge);
    switch (tonal_width(c)) {
        case 12: {
            const __m256d below = _mm256_or_pd(_mm256_or_pd(over(l - 12, e), over(l - 8, e)), over(l - 5, e));
            const __m256d above = _mm256_or_pd(_mm256_or_pd(over(l + 2, e), over(l + 6, e)), over(l + 9, e));
            return _mm256_movemask_pd(_mm256_or_pd(below, above)) != 0;
        }
        case 6:
            return _mm256_movemask_pd(_mm256_or_pd(_mm256_or_pd(over(l - 6, e), over(l - 5, e)),
                                                   _mm256_or_pd(over(l + 2, e), over(l + 3, e)))) != 0;
        case 3: {
            const __m128d e2 = _mm_set1_pd(edge);
            return _mm_movemask_pd(_mm_or_pd(_mm_cmpgt_pd(_mm_loadu_pd(l - 3), e2),
                                             _mm_cmpgt_pd(_mm_loadu_pd(l + 2), e2))) != 0;
        }
        case 2:
            return (l[-2] > edge) | (l[2] > edge);
        default:
            return false;
    }
}

QUAVREL_TARGET_AVX2 void edge_tests_avx2(const double* level, const int* maxima, int n, bool* reaches) {
    for (int m = 0; m < n; ++m) reaches[m] = edge_reached_lanes(level, maxima[m]);
}
QUAVREL_TARGET_AVX2 bool edge_reached_avx2(const double* level, int c) { return edge_reached_lanes(level, c); }
#endif

// tonal_components with `level` the levels of the lines on entry, kept equal to
// the spectrum's as they change. The maxima that do not become components
// keep their lines' labels and links (on entry: not components, unlisted).
int tonal_lines(Spectrum& power, double* level) {
#if QUAVREL_AVX2
    const bool avx2 = simd::avx2();
#endif
    int maxima[LINES + 4];
    int n;
#if QUAVREL_AVX2
    if (avx2) n = local_maxima_avx2(level, maxima);
    else
#endif
        n = local_maxima_plain(level, maxima);
    // The tests all at once; only those that a kept component's changes
    // reach are repeated on the changed levels.
    constexpr int kWords = (LINES + 63) / 64;
    bool reaches[kWords * 64];
#if QUAVREL_AVX2
    if (avx2) edge_tests_avx2(level, maxima, n, reaches);
    else
#endif
        edge_tests_plain(level, maxima, n, reaches);
    // The maxima that pass on the levels as they come, a bit each: about nine
    // in ten fail, and those beyond a kept component's reach are passed over
    // in bulk. Past the n maxima none passes.
    std::memset(reaches + n, 1, sizeof reaches - static_cast<size_t>(n));
    uint64_t pass[kWords];
    for (int wd = 0; wd < kWords; ++wd) {
#if defined(__SSE2__)
        uint64_t b = 0;
        for (int q = 0; q < 4; ++q) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(reaches + 64 * wd + 16 * q));
            b |= static_cast<uint64_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))) << (16 * q);
        }
        pass[wd] = b;
#else
        uint64_t b = 0;
        for (int k = 0; k < 64; ++k) b |= static_cast<uint64_t>(!reaches[64 * wd + k]) << k;
        pass[wd] = b;
#endif
    }
    auto next_pass = [&pass](int m) {
        int wd = m >> 6;
        uint64_t b = pass[wd] & (~uint64_t{0} << (m & 63));
        while (b == 0) {
            if (++wd >= kWords) return LINES;
            b = pass[wd];
        }
        return wd * 64 + __builtin_ctzll(b);
    };

    // Keep the maxima that stand 7 dB above their neighbourhood, in order.
    int kept[LINES];
    int nk = 0;
    int changed = -100;  // the highest line changed so far
    for (int m = 0; m < n;) {
        int c = maxima[m];
        // Beyond changed + 12 no neighbourhood reaches a changed line.
        if (c > changed + 12) {
            m = next_pass(m);
            if (m >= n) break;
            c = maxima[m];
        } else if (c - tonal_width(c) > changed ? reaches[m] :
#if QUAVREL_AVX2
                   avx2 ? edge_reached_avx2(level, c) :
#endif
                        edge_reached_plain(level, c)) {
            ++m;
            continue;
        }
        const int w = tonal_width(c);
        // A wider neighbourhood can reach back over the previous component,
        // which its emptying removes.
        if (nk > 0 && c - kept[nk - 1] <= w) --nk;
        kept[nk++] = c;
        const double l = add_db(level[c], add_db(level[c - 1], level[c + 1]));
        for (int k = c - w; k <= c + w; ++k) {
            level[k] = FLOOR_DB;
            empty_line(power[k]);
        }
        level[c] = l;
        power[c].level_db = l;
        power[c].label = TONAL_COMPONENT;
        changed = c + w;
        while (m < n && maxima[m] <= changed) ++m;
    }
    for (int k = 0; k < nk; ++k) power[kept[k]].link = k + 1 < nk ? kept[k + 1] : LIST_END;
    return nk > 0 ? kept[0] : LIST_END;
}

}  // namespace

int tonal_components(Spectrum& power) {
    LineLevels level;
    for (int i = 0; i < LINES; ++i) level.at()[i] = power[i].level_db;
    // The maxima that fail end as any line the walk leaves alone.
    int maxima[LINES + 4];
    const int n = local_maxima_plain(level.at(), maxima);
    for (int m = 0; m < n; ++m) {
        power[maxima[m]].label = NOT_COMPONENT;
        power[maxima[m]].link = UNLISTED;
    }
    return tonal_lines(power, level.at());
}

namespace {

typedef int v4i __attribute__((vector_size(16)));

// add_db lane by lane.
QUAVREL_INLINE v4d add_db_lanes(v4d a, v4d b) {
    const v4d d = 10.0 * (a - b);
    // Within +-991 the truncation of d is that of d clamped to +-990; the
    // lanes outside take a or b below.
    // |trunc(d)| is trunc(|d|), and trunc(d) >= 0 exactly when d > -1.
    v4d dc = (v4d)((v4l)d & 0x7fffffffffffffffLL);
    dc = dc <= 990.0 ? dc : simd::splat(990.0);  // in range whatever the input (NaN too)
    const v4i idx = __builtin_convertvector(dc, v4i);
    const double* t = kDbTable.v;
    const v4d step = {t[idx[0]], t[idx[1]], t[idx[2]], t[idx[3]]};
    v4d r = (d > -1.0 ? a : b) + step;
    r = d >= 991.0 ? a : r;
    r = d <= -991.0 ? b : r;
    return r;
}

// A band's dB sum is a chain of add_db over its lines in order, and band
// after band the chains could not overlap (the widest band holds over a
// quarter of the lines). So the bands are dealt to four lanes (noise_bands)
// and the lanes advance together, each step one line of each lane; the two
// channels of a frame go side by side, their chains independent too. Every
// step's sums and centres of the lines that count so far are kept.
template <int N>
QUAVREL_INLINE void band_chains(const Spectrum* const* spectra, const float* const* energies,
                                const NoiseBands& bands, double (*const* sums)[4], double (*const* centres)[4]) {
    // Local copies of the pointers, which the stores below cannot change.
    const Spectrum* power[N];
    const float* line_energy[N];
    double (*sum[N])[4];
    double (*centre[N])[4];
    v4d s[N], c[N];
    for (int k = 0; k < N; ++k) {
        power[k] = spectra[k];
        line_energy[k] = energies[k];
        sum[k] = sums[k];
        centre[k] = centres[k];
        s[k] = simd::splat(FLOOR_DB);
        c[k] = simd::splat(0.0);
    }
    for (size_t t = 0; t < bands.steps.size(); ++t) {
        const NoiseBands::Step& st = bands.steps[t];
        v4l fresh, lane_counts;
        std::memcpy(&fresh, st.fresh, sizeof fresh);
        std::memcpy(&lane_counts, st.counts, sizeof lane_counts);
        for (int k = 0; k < N; ++k) {
            const Spectrum& p = *power[k];
            const float* e = line_energy[k];
            const SpectrumLine* l[4] = {&p[st.line[0]], &p[st.line[1]], &p[st.line[2]], &p[st.line[3]]};
            const v4d level = {l[0]->level_db, l[1]->level_db, l[2]->level_db, l[3]->level_db};
            const v4l label = {l[0]->label, l[1]->label, l[2]->label, l[3]->label};
            const v4d energy = {e[st.line[0]], e[st.line[1]], e[st.line[2]], e[st.line[3]]};
            const v4l counts = lane_counts & (label != TONAL_COMPONENT) & (level != FLOOR_DB);
            const v4d base = fresh ? simd::splat(FLOOR_DB) : s[k];
            const v4d centre_base = fresh ? simd::splat(0.0) : c[k];
            const v4d term = kSubbandScale * energy * simd::load(st.offset) / simd::load(st.width);
            s[k] = counts ? add_db_lanes(level, base) : base;
            c[k] = counts ? centre_base + term : centre_base;
            simd::store(sum[k][t], s[k]);
            simd::store(centre[k][t], c[k]);
        }
    }
}

template <int N>
void band_chains_plain(const Spectrum* const* power, const float* const* line_energy, const NoiseBands& bands,
                       double (*const* sum)[4], double (*const* centre)[4]) {
    band_chains<N>(power, line_energy, bands, sum, centre);
}
#if QUAVREL_AVX2
template <int N>
QUAVREL_TARGET_AVX2 void band_chains_avx2(const Spectrum* const* power, const float* const* line_energy,
                                          const NoiseBands& bands, double (*const* sum)[4],
                                          double (*const* centre)[4]) {
    band_chains<N>(power, line_energy, bands, sum, centre);
}
#endif

template <int N>
void run_band_chains(const Spectrum* const* power, const float* const* line_energy, const NoiseBands& bands,
                     double (*const* sum)[4], double (*const* centre)[4]) {
#if QUAVREL_AVX2
    if (simd::avx2()) band_chains_avx2<N>(power, line_energy, bands, sum, centre);
    else
#endif
        band_chains_plain<N>(power, line_energy, bands, sum, centre);
}

}  // namespace

NoiseBands noise_bands(const std::vector<int>& cbound) {
    NoiseBands nb;
    nb.cbound = cbound;
    const int bands = static_cast<int>(cbound.size()) - 1;
    nb.lane.resize(static_cast<size_t>(std::max(bands, 0)));
    nb.last_step.resize(nb.lane.size());
    // Widest band first, each to the least loaded lane; a lane's bands follow
    // one another with no gap.
    int load[4] = {};
    for (int b = bands - 1; b >= 0; --b) {
        int l = 0;
        for (int i = 1; i < 4; ++i)
            if (load[i] < load[l]) l = i;
        load[l] += cbound[b + 1] - cbound[b];
        nb.lane[b] = l;
        nb.last_step[b] = load[l] - 1;
    }
    // Steps past a lane's last band read line 0 and count nothing.
    nb.steps.assign(static_cast<size_t>(*std::max_element(load, load + 4)), NoiseBands::Step{});
    for (int b = 0; b < bands; ++b) {
        const int lo = cbound[b], hi = cbound[b + 1], l = nb.lane[b];
        for (int j = lo; j < hi; ++j) {
            NoiseBands::Step& st = nb.steps[static_cast<size_t>(nb.last_step[b] - (hi - 1 - j))];
            st.line[l] = j;
            st.fresh[l] = j == lo ? -1 : 0;
            st.counts[l] = -1;
            st.offset[l] = j - lo;
            st.width[l] = hi - lo;
        }
    }
    return nb;
}

namespace {

// A band's line nearest its energy-weighted mean: centre 10^(-sum/10) width,
// truncated, kept inside the band (the dB sum is approximate, so the mean may
// leave it); the middle line without energy.
int centre_line(double centre, double sum, int lo, int hi) {
    if (!(sum > FLOOR_DB)) return (lo + hi) / 2;
    const int width = hi - lo;
    const double pos = centre * std::pow(10.0, -sum / 10.0) * width;
    return pos < width ? lo + static_cast<int>(pos) : hi - 1;
}

#if QUAVREL_AVX2
// The same with 10^(-sum/10) as an exponential in lanes, whose distance from
// the library's pow (below 1.2e-14 of it: the rounding of the exponent's
// product with ln 10, and the exponential's own bound) is far inside the
// margin: a band keeps the lanes' line only when every position within the
// margin truncates to the same line and lies on the same side of its width.
QUAVREL_TARGET_FMA void centre_lines_fast(const double* centre, const double* sum, const int* cbound, int n,
                                          int* index) {
    const __m256d margin = _mm256_set1_pd(1e-12);
    int b = 0;
    for (; b + 4 <= n; b += 4) {
        const __m256d s = _mm256_loadu_pd(sum + b);
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cbound + b));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cbound + b + 1));
        const __m256d width = _mm256_cvtepi32_pd(_mm_sub_epi32(hi, lo));
        // -sum / 10 as the scalar code has it, then times ln 10.
        const __m256d y = _mm256_div_pd(_mm256_xor_pd(s, _mm256_set1_pd(-0.0)), _mm256_set1_pd(10.0));
        const __m256d x = _mm256_mul_pd(y, _mm256_set1_pd(2.302585092994046));
        const __m256d usable = _mm256_and_pd(_mm256_cmp_pd(s, _mm256_set1_pd(FLOOR_DB), _CMP_GT_OQ),
                                             _mm256_cmp_pd(angles::vabs(x), _mm256_set1_pd(kExpRange), _CMP_LE_OQ));
        const __m256d pos = _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(centre + b), angles::exp(_mm256_and_pd(x, usable))),
                                          width);
        const __m256d slack = _mm256_mul_pd(pos, margin);
        const __m256d low = _mm256_floor_pd(_mm256_sub_pd(pos, slack)), high = _mm256_floor_pd(_mm256_add_pd(pos, slack));
        // Truncation is the floor for the non-negative positions; width is whole.
        const __m256d settled = _mm256_and_pd(_mm256_and_pd(usable, _mm256_cmp_pd(low, high, _CMP_EQ_OQ)),
                                              _mm256_cmp_pd(pos, _mm256_setzero_pd(), _CMP_GE_OQ));
        const __m256d inside = _mm256_cmp_pd(high, width, _CMP_LT_OQ);
        const __m128i line = _mm_add_epi32(lo, _mm256_cvttpd_epi32(_mm256_blendv_pd(_mm256_sub_pd(width, _mm256_set1_pd(1.0)), high, inside)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(index + b), line);
        const int ok = _mm256_movemask_pd(settled);
        if (ok != 0xf)
            for (int l = 0; l < 4; ++l)
                if (!(ok >> l & 1)) index[b + l] = centre_line(centre[b + l], sum[b + l], cbound[b + l], cbound[b + l + 1]);
    }
    for (; b < n; ++b) index[b] = centre_line(centre[b], sum[b], cbound[b], cbound[b + 1]);
}
#endif

void centre_lines(const double* centre, const double* sum, const int* cbound, int n, int* index) {
#if QUAVREL_AVX2
    if (angles::usable()) return centre_lines_fast(centre, sum, cbound, n, index);
#endif
    for (int b = 0; b < n; ++b) index[b] = centre_line(centre[b], sum[b], cbound[b], cbound[b + 1]);
}

}  // namespace

namespace {

// A band's lines that count are those not tonal and not emptied. All the
// sums come first (band_chains): no band reads a line another band writes.
// Then the components, from the sums and centres of every step.
int components_from_sums(Spectrum& power, const NoiseBands& bands, const double (*sums)[4], const double (*centres)[4],
                         bool empty_counted) {
    const std::vector<int>& cbound = bands.cbound;
    const int band_count = static_cast<int>(cbound.size()) - 1;
    if (band_count < 1) return LIST_END;
    // The lines that counted are emptied (the others are tonal or empty).
    if (empty_counted)
        for (int j = cbound.front(); j < cbound.back(); ++j)
            power[j].level_db = power[j].label != TONAL_COMPONENT ? FLOOR_DB : power[j].level_db;

    double band_sum[LINES], band_centre[LINES];
    int band_index[LINES];
    for (int b = 0; b < band_count; ++b) {
        band_sum[b] = sums[bands.last_step[b]][bands.lane[b]];
        band_centre[b] = centres[bands.last_step[b]][bands.lane[b]];
    }
    centre_lines(band_centre, band_sum, cbound.data(), band_count, band_index);

    int head = LIST_END, last = LIST_END;
    for (int b = 0; b < band_count; ++b) {
        const double sum = band_sum[b];
        int index = band_index[b];
        if (power[index].label == TONAL_COMPONENT) --index;
        // Degenerate boundary tables (one-line bands, or a two-line band followed
        // by a tonal first line in an otherwise silent band) could land on the
        // previous component or a tonal line; the band's component then goes.
        if (index <= last || power[index].label == TONAL_COMPONENT) continue;

        power[index].link = LIST_END;
        if (last == LIST_END) head = index;
        else power[last].link = index;
        last = index;
        power[index].label = NOISE_COMPONENT;
        power[index].level_db = sum;
    }
    return head;
}

}  // namespace

int noise_components(Spectrum& power, const float* line_energy, const NoiseBands& bands, bool empty_counted) {
    if (bands.cbound.size() < 2) return LIST_END;
    double sums[LINES][4], centres[LINES][4];
    const Spectrum* p[1] = {&power};
    const float* e[1] = {line_energy};
    double (*s[1])[4] = {sums};
    double (*c[1])[4] = {centres};
    run_band_chains<1>(p, e, bands, s, c);
    return components_from_sums(power, bands, sums, centres, empty_counted);
}

void noise_components(Spectrum (&power)[2], const float* const line_energy[2], const NoiseBands& bands, int head[2],
                      bool empty_counted) {
    if (bands.cbound.size() < 2) {
        head[0] = head[1] = LIST_END;
        return;
    }
    double sums[2][LINES][4], centres[2][LINES][4];
    const Spectrum* p[2] = {&power[0], &power[1]};
    double (*s[2])[4] = {sums[0], sums[1]};
    double (*c[2])[4] = {centres[0], centres[1]};
    run_band_chains<2>(p, line_energy, bands, s, c);
    for (int k = 0; k < 2; ++k) head[k] = components_from_sums(power[k], bands, sums[k], centres[k], empty_counted);
}

int noise_components(Spectrum& power, const float* line_energy, const std::vector<int>& cbound) {
    return noise_components(power, line_energy, noise_bands(cbound));
}

void decimate_components(Spectrum& power, const std::vector<ThresholdEntry>& ltg, int& tone_head,
                         int& noise_head) {
    drop_inaudible(power, ltg, tone_head);
    drop_inaudible(power, ltg, noise_head);

    // Of two tonal components within 0.5 Bark the weaker goes; the lower on a tie.
    int prev = LIST_END, p = tone_head;
    while (p != LIST_END && power[p].link != LIST_END) {
        const int q = power[p].link;
        if (ltg[power[q].entry].band_rate - ltg[power[p].entry].band_rate < 0.5) {
            if (power[p].level_db >= power[q].level_db) {
                power[p].link = power[q].link;
                empty_line(power[q]);
            } else {
                if (prev == LIST_END) tone_head = q;
                else power[prev].link = q;
                empty_line(power[p]);
                p = q;
            }
        } else {
            prev = p;
            p = q;
        }
    }
}

namespace {

// The maskers in list order (tonal, then noise), with the terms that do not
// depend on the entry worked out once.
struct Masker {
    double zj;     // band rate of the masker's threshold entry
    double p_av;   // level plus masking index
    double lower;  // 0.4 P + 6
    double upper;  // 17 - 0.15 P
};

// A stretch of maskers in ascending band rate. Along it the distance
// dz = z - zj falls, so for band rates z in [z0, z1] the maskers that can
// count (kBelow <= dz < kAbove) lie in [lo, hi): lo the first with
// z0 - zj < kAbove, hi the first with z1 - zj < kBelow; for rising z0 and z1
// both only move up. Set up by begin() (an array of them is left uninitialised).
struct Run {
    int start, end, lo, hi;
    double lo_z, hi_z;

    void begin(int first) {
        start = end = first;
        rewind();
    }

    void rewind() {
        lo = hi = start;
        lo_z = hi_z = -INFINITY;
    }

    template <int kBelow, int kAbove>
    void seek(const Masker* m, double z0, double z1) {
        if (z0 < lo_z) lo = start;  // entries out of order (hand-made tables)
        if (z1 < hi_z) hi = start;
        lo_z = z0;
        hi_z = z1;
        while (lo < end && z0 - m[lo].zj >= kAbove) ++lo;
        while (hi < end && !(z1 - m[hi].zj < kBelow)) ++hi;
    }
};

// The maskers of both lists in list order (tonal, then noise), in runs.
struct Maskers {
    Masker m[LINES];  // every masker is a line of its own
    int entry[LINES];  // each one's threshold entry
    Run runs[LINES];
    int count = 0, run_count = 0;

    Maskers(const Spectrum& power, const std::vector<ThresholdEntry>& ltg, int tone_head, int noise_head) {
        for (int list = 0; list < 2; ++list) {
            const bool tonal = list == 0;
            const int first = count;
            for (int i = tonal ? tone_head : noise_head; i != LIST_END; i = power[i].link) {
                const double p = power[i].level_db;
                const double zj = ltg[power[i].entry].band_rate;
                const double av = tonal ? -1.525 - 0.275 * zj - 4.5 : -1.525 - 0.175 * zj - 0.5;
                // A list ascends in line, so in band rate, but for lines past the
                // table's last, which belong to entry 0: a new run starts there.
                if (count == first || !(zj >= m[count - 1].zj)) runs[run_count++].begin(count);
                entry[count] = power[i].entry;
                m[count++] = {zj, p + av, 0.4 * p + 6.0, 17.0 - 0.15 * p};
                runs[run_count - 1].end = count;
            }
        }
    }

    void rewind() {
        for (int r = 0; r < run_count; ++r) runs[r].rewind();
    }
};

// Eight threshold entries at a time: each lane is one entry's sum, in the
// scalar order; a lane only takes the maskers of its own window.
constexpr int kChains = 2;
constexpr int kLanes = 4 * kChains;
// Adds the maskers lo..hi-1 of one run to the lanes' sums, each lane those
// within -3..+8 Bark of its entry; the lanes form kChains independent chains
// of four, whose latencies overlap.
QUAVREL_INLINE void add_maskers(const Masker* maskers, int lo, int hi, const double* z, double* sums) {
    v4d zv[kChains], mask[kChains];
    for (int g = 0; g < kChains; ++g) {
        std::memcpy(&zv[g], z + 4 * g, sizeof zv[g]);
        std::memcpy(&mask[g], sums + 4 * g, sizeof mask[g]);
    }
    for (int j = lo; j < hi; ++j) {
        const Masker& m = maskers[j];
        for (int g = 0; g < kChains; ++g) {
            const v4d dz = zv[g] - m.zj;
            const v4d below = 17.0 * (dz + 1.0) - m.lower;
            const v4d rising = m.lower * dz;
            const v4d falling = -17.0 * dz;
            const v4d above = -(dz - 1.0) * m.upper - 17.0;
            const v4d vf = dz < -1.0 ? below : dz < 0.0 ? rising : dz < 1.0 ? falling : above;
            const v4d sum = add_db_lanes(mask[g], m.p_av + vf);
            mask[g] = ((dz >= -3.0) & (dz < 8.0)) ? sum : mask[g];
        }
    }
    for (int g = 0; g < kChains; ++g) std::memcpy(sums + 4 * g, &mask[g], sizeof mask[g]);
}

// The window of the lower bounds: -1 <= dz < 1, where a masker's term is
// largest, so the largest term is nearly always among these.
constexpr int kNearBelow = -1, kNearAbove = 1;

// bound[k] = max(bound[k], the term of each masker at entry k's band rate,
// where k lies within the masker's near window): each masker takes the
// entries of its own entry's near stretch, four at a time from a multiple of
// four (so that the stores and loads of neighbouring maskers line up), the
// window test sorting out those beyond. Each entry still takes its terms in
// list order. bound[0..top+3) is written.
QUAVREL_INLINE void near_bounds(const Maskers& ms, const SubbandEntries& walk, double* bound) {
    for (int j = 0; j < ms.count; ++j) {
        const Masker& m = ms.m[j];
        const int e = ms.entry[j];
        const int hi = std::min(walk.near_hi[e], walk.top);
        for (int k = walk.near_lo[e] & ~3; k < hi; k += 4) {
            const v4d dz = simd::load(walk.rate + k) - m.zj;
            const v4d b = simd::load(bound + k);
            const v4d term = m.p_av + (dz < 0.0 ? m.lower * dz : -17.0 * dz);
            const v4l counts = (dz >= double(kNearBelow)) & (dz < double(kNearAbove)) & (term > b);
            simd::store(bound + k, counts ? term : b);
        }
    }
}

// out = add_db(a, b) for a group's lanes.
QUAVREL_INLINE void add_db_group(const double* a, const double* b, double* out) {
    for (int g = 0; g < kLanes; g += 4) {
        v4d x, y;
        std::memcpy(&x, a + g, sizeof x);
        std::memcpy(&y, b + g, sizeof y);
        const v4d r = add_db_lanes(x, y);
        std::memcpy(out + g, &r, sizeof r);
    }
}

void add_db_group_plain(const double* a, const double* b, double* out) { add_db_group(a, b, out); }
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 void add_db_group_avx2(const double* a, const double* b, double* out) { add_db_group(a, b, out); }
#endif

void add_maskers_plain(const Masker* maskers, int lo, int hi, const double* z, double* sums) {
    add_maskers(maskers, lo, hi, z, sums);
}
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 void add_maskers_avx2(const Masker* maskers, int lo, int hi, const double* z, double* sums) {
    add_maskers(maskers, lo, hi, z, sums);
}
#endif

void near_bounds_plain(const Maskers& ms, const SubbandEntries& walk, double* bound) { near_bounds(ms, walk, bound); }
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 void near_bounds_avx2(const Maskers& ms, const SubbandEntries& walk, double* bound) {
    near_bounds(ms, walk, bound);
}
#endif

// The threshold in quiet as it counts: with 96 kbit/s per channel or more
// there are bits to spare, and it counts 12 dB lower (the listening level is unknown).
bool spare_bits(int bitrate_per_channel) { return bitrate_per_channel > 95; }
double quiet_db(const ThresholdEntry& e, bool spare) {
    return spare ? e.quiet_db - 12.0 : e.quiet_db;
}

// Calls visit(lo, hi) with each run's stretch of maskers that can lie within
// kBelow..kAbove Bark of one of the group's band rates z (a stretch covers
// all the lanes' windows).
template <int kBelow, int kAbove, class Visit>
QUAVREL_INLINE void for_each_stretch(Maskers& ms, const double* z, Visit visit) {
    const double z0 = *std::min_element(z, z + kLanes), z1 = *std::max_element(z, z + kLanes);
    for (int r = 0; r < ms.run_count; ++r) {
        Run& run = ms.runs[r];
        run.seek<kBelow, kAbove>(ms.m, z0, z1);
        if (run.lo < run.hi) visit(run.lo, run.hi);
    }
}

// The masks of the entries list[0..n) into out[0..n), eight at a time. The
// maskers outside an entry's window add nothing; those inside are summed in
// list order. A group's lanes share one stretch of each run, which covers
// all their windows, so entries in ascending band rate keep it short.
void entry_masks(Maskers& ms, const std::vector<ThresholdEntry>& ltg, const int* list, int n,
                 int bitrate_per_channel, double* out) {
    ms.rewind();
    for (int i0 = 0; i0 < n; i0 += kLanes) {
        double z[kLanes], sums[kLanes], quiet[kLanes], mask[kLanes];
        for (int l = 0; l < kLanes; ++l) {
            const ThresholdEntry& e = ltg[list[std::min(i0 + l, n - 1)]];
            z[l] = e.band_rate;
            sums[l] = FLOOR_DB;
            quiet[l] = quiet_db(e, spare_bits(bitrate_per_channel));
        }
        for_each_stretch<-3, 8>(ms, z, [&](int lo, int hi) {
#if QUAVREL_AVX2
            if (simd::avx2()) add_maskers_avx2(ms.m, lo, hi, z, sums);
            else
#endif
                add_maskers_plain(ms.m, lo, hi, z, sums);
        });
#if QUAVREL_AVX2
        if (simd::avx2()) add_db_group_avx2(quiet, sums, mask);
        else
#endif
            add_db_group_plain(quiet, sums, mask);
        for (int l = 0; l < kLanes && i0 + l < n; ++l) out[i0 + l] = mask[l];
    }
}

// bound[k] for the entries 1..top-1: the larger of the threshold in quiet
// and the near terms, each of which the entry's mask cannot be below.
void lower_bounds(const Maskers& ms, const SubbandEntries& walk, int bitrate_per_channel, double* bound) {
    std::memcpy(bound, walk.quiet[spare_bits(bitrate_per_channel)],
                sizeof(double) * static_cast<size_t>(walk.top + 3));
#if QUAVREL_AVX2
    if (simd::avx2()) near_bounds_avx2(ms, walk, bound);
    else
#endif
        near_bounds_plain(ms, walk, bound);
}

}  // namespace

void masking_thresholds(const Spectrum& power, std::vector<ThresholdEntry>& ltg, int tone_head,
                        int noise_head, int bitrate_per_channel) {
    Maskers ms(power, ltg, tone_head, noise_head);
    const int sub_size = static_cast<int>(ltg.size());
    int list[LINES + 1];
    double mask[LINES + 1];
    for (int k = 1; k < sub_size; ++k) list[k - 1] = k;
    entry_masks(ms, ltg, list, sub_size - 1, bitrate_per_channel, mask);
    for (int k = 1; k < sub_size; ++k) ltg[k].mask_db = mask[k - 1];
}

SubbandEntries subband_entries(const std::vector<ThresholdEntry>& ltg, int sblimit) {
    SubbandEntries w;
    w.sblimit = sblimit;
    const int sub_size = static_cast<int>(ltg.size());
    for (int sb = 0, j = 1; sb < sblimit; ++sb) {
        if (j >= sub_size - 1) {
            w.first[sb] = -1;
            continue;
        }
        int e = j;
        while (e < sub_size && ltg[e].line_index / 16 == sb) ++e;
        w.first[sb] = j;
        w.end[sb] = std::max(e, j + 1);
        w.top = std::max(w.top, w.end[sb]);
        j = e;
    }
    // Band rates ascend (entry 0 aside), so each near window is one stretch
    // of them. Where they do not (hand-made tables) a window may lose
    // entries, whose bounds then miss terms and stay bounds.
    for (int k = 0; k < LINES + 4; ++k) w.rate[k] = k < sub_size ? ltg[k].band_rate : INFINITY;
    for (int e = 0; e < sub_size; ++e) {
        const double z = ltg[e].band_rate;
        int lo = 1;
        while (lo < sub_size && !(ltg[lo].band_rate - z >= double(kNearBelow))) ++lo;
        int hi = lo;
        while (hi < sub_size && ltg[hi].band_rate - z < double(kNearAbove)) ++hi;
        w.near_lo[e] = lo;
        w.near_hi[e] = hi;
    }
    for (int h = 0; h < 2; ++h)  // without and with bits to spare
        for (int k = 0; k < LINES + 4; ++k) w.quiet[h][k] = k >= 1 && k < w.top ? quiet_db(ltg[k], h == 1) : -INFINITY;
    return w;
}

void threshold_minima(const Spectrum& power, const std::vector<ThresholdEntry>& ltg, int tone_head,
                      int noise_head, int bitrate_per_channel, const SubbandEntries& walk, double* ltmin) {
    // Each entry's mask is at least its bound (add_db(a, b) >= max(a, b)), and
    // a subband's minimum is an entry's mask. So an entry whose bound lies
    // above a mask of its subband cannot be the minimum, nor tie with it, and
    // its mask is not formed: first the entry of least bound in each
    // subband, then those whose bounds do not exceed that entry's mask.
    const int sblimit = walk.sblimit, top = walk.top;
    Maskers ms(power, ltg, tone_head, noise_head);
    // mask[k] stays +inf for an entry not formed (a formed one is finite).
    double bound[LINES + 4], mask[LINES + 1], out[LINES + 1];
    int list[LINES + 1], least[SBLIMIT];
    lower_bounds(ms, walk, bitrate_per_channel, bound);
    for (int k = 1; k < top; ++k) mask[k] = INFINITY;
    int n = 0;
    for (int sb = 0; sb < sblimit; ++sb) {
        const int first = walk.first[sb];
        if (first < 0) continue;
        int c = first;
        for (int k = first + 1; k < walk.end[sb]; ++k) c = bound[k] < bound[c] ? k : c;
        least[sb] = c;
        // A subband without entries of its own shares the next one's first.
        list[n] = c;
        n += n == 0 || list[n - 1] != c;
    }
    entry_masks(ms, ltg, list, n, bitrate_per_channel, out);
    for (int i = 0; i < n; ++i) mask[list[i]] = out[i];
    n = 0;
    for (int sb = 0; sb < sblimit; ++sb) {
        if (walk.first[sb] < 0) continue;
        const double best = mask[least[sb]];
        for (int k = walk.first[sb]; k < walk.end[sb]; ++k) {
            list[n] = k;
            n += (mask[k] == INFINITY) & (bound[k] <= best);
        }
    }
    entry_masks(ms, ltg, list, n, bitrate_per_channel, out);
    for (int i = 0; i < n; ++i) mask[list[i]] = out[i];
    // subband_minima's walk over the masks formed (the others lie above).
    for (int sb = 0; sb < sblimit; ++sb) {
        if (walk.first[sb] < 0) {
            ltmin[sb] = ltg.back().quiet_db;
            continue;
        }
        double m = INFINITY;
        for (int k = walk.first[sb]; k < walk.end[sb]; ++k) m = mask[k] < m ? mask[k] : m;
        ltmin[sb] = m;
    }
}

void subband_minima(const std::vector<ThresholdEntry>& ltg, double* ltmin, int sblimit) {
    const int sub_size = static_cast<int>(ltg.size());
    int j = 1;
    for (int sb = 0; sb < sblimit; ++sb) {
        if (j >= sub_size - 1) {
            ltmin[sb] = ltg[sub_size - 1].quiet_db;
            continue;
        }
        double m = ltg[j].mask_db;
        while (j < sub_size && ltg[j].line_index / 16 == sb) {
            if (ltg[j].mask_db < m) m = ltg[j].mask_db;
            ++j;
        }
        ltmin[sb] = m;
    }
}

void signal_to_mask(double* ltmin, const double* sb_level, const double* max_sc, int sblimit) {
    double lg[SBLIMIT] = {};
    for (int sb = 0; sb < sblimit; ++sb) lg[sb] = 32768.0 * max_sc[sb];
    log10_exact(lg, lg, sblimit);
    for (int sb = 0; sb < sblimit; ++sb) {
        const double scale = 20.0 * lg[sb] - 10.0;
        const double level = sb_level[sb] > scale ? sb_level[sb] : scale;
        ltmin[sb] = level - ltmin[sb];
    }
}

}  // namespace detail

using namespace detail;

struct PsychoModel1::Impl {
    Impl(TableSource t, Messages m) : source(std::move(t)), messages(m) {}
    TableSource source;
    Messages messages;
    bool init = false;
    Tables tables;
    Spectrum power[MAX_CHANNELS]{};  // a frame's channels side by side
    Sample fifo[MAX_CHANNELS][FIFO_SIZE] = {};
    int off[MAX_CHANNELS] = {256, 256};
    double sb_level[MAX_CHANNELS][SBLIMIT] = {};
    LineLevels level[MAX_CHANNELS];  // the levels of `power` while tonal_components runs
    SubbandEntries walk;  // for the sblimit of the last frame

    void start(const FrameHeader& header) {
        const int digit = header.id == 1 ? header.sampling_frequency : header.sampling_frequency + 4;
        tables = read_tables(digit, source, messages);
        for (Spectrum& p : power) map_entries(p, tables.ltg);
        init = true;
    }
};

PsychoModel1::PsychoModel1(TableSource tables, Messages messages)
    : impl_(std::make_unique<Impl>(std::move(tables), messages)) {}
PsychoModel1::~PsychoModel1() = default;

void PsychoModel1::prepare(const FrameHeader& header) {
    if (!impl_->init) impl_->start(header);
}

void PsychoModel1::reset() {
    Impl& m = *impl_;
    for (auto& row : m.fifo)
        for (Sample& v : row) v = 0;
    m.off[0] = m.off[1] = 256;
}

void PsychoModel1::analyse(const PcmBuffer& buffer, const BandValues& max_sc, BandValues& ltmin,
                           const FrameInfo& frame_info) {
    Impl& m = *impl_;
    const FrameHeader& header = *frame_info.header;
    if (!m.init) m.start(header);

    const int channels = frame_info.channels;
    const int sblimit = frame_info.sblimit;
    if (channels < 1 || channels > MAX_CHANNELS || sblimit < 0 || sblimit > SBLIMIT ||
        header.id < 0 || header.id > 1 || header.bitrate_index < 0 || header.bitrate_index > 14)
        fail(QUAVREL_ERROR_INTERNAL, "psycho_i: invalid stream parameters\n");
    const int rate_per_channel = bitrates_kbps[header.id][header.bitrate_index] / channels;
    if (m.walk.sblimit != sblimit) m.walk = subband_entries(m.tables.ltg, sblimit);

    float line_energy[MAX_CHANNELS][FFT_SIZE / 2 + 1];
    int tone_head[MAX_CHANNELS], noise_head[MAX_CHANNELS];
    for (int ch = 0; ch < channels; ++ch) {
        const int start = analysis_block(m.fifo[ch], m.off[ch], buffer[ch]);
        spectrum(m.fifo[ch], FIFO_SIZE, start, m.power[ch], m.level[ch].at(), m.sb_level[ch], line_energy[ch]);
        tone_head[ch] = tonal_lines(m.power[ch], m.level[ch].at());
    }
    // The noise bands' chains are latency bound: two channels' side by side
    // take little longer than one's. The lines they count are not emptied:
    // from here on only the lists' lines are read, and the next frame's
    // spectrum sets every line anew.
    if (channels == 2) {
        const float* const energy[2] = {line_energy[0], line_energy[1]};
        noise_components(m.power, energy, m.tables.noise, noise_head, false);
    } else {
        noise_head[0] = noise_components(m.power[0], line_energy[0], m.tables.noise, false);
    }
    for (int ch = 0; ch < channels; ++ch) {
        decimate_components(m.power[ch], m.tables.ltg, tone_head[ch], noise_head[ch]);
        threshold_minima(m.power[ch], m.tables.ltg, tone_head[ch], noise_head[ch], rate_per_channel, m.walk,
                         ltmin[ch]);
        signal_to_mask(ltmin[ch], m.sb_level[ch], max_sc[ch], sblimit);
    }
}

void PsychoModel1::feed(const PcmBuffer& buffer, int channels) {
    Impl& m = *impl_;
    for (int ch = 0; ch < channels && ch < MAX_CHANNELS; ++ch) analysis_block(m.fifo[ch], m.off[ch], buffer[ch]);
}

}  // namespace quavrel
