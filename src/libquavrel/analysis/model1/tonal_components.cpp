#include "analysis/model1/internal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if QUAVREL_AVX2
#include <immintrin.h>
#endif

namespace quavrel::detail {

namespace {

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

}  // namespace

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

}  // namespace quavrel::detail
