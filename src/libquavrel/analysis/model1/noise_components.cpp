#include "analysis/model1/internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "analysis/angle_lanes.h"

namespace quavrel::detail {

namespace {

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

NoiseBands noise_bands(const std::vector<int>& band_edges) {
    NoiseBands nb;
    nb.band_edges = band_edges;
    const int bands = static_cast<int>(band_edges.size()) - 1;
    nb.lane.resize(static_cast<size_t>(std::max(bands, 0)));
    nb.last_step.resize(nb.lane.size());
    // Widest band first, each to the least loaded lane; a lane's bands follow
    // one another with no gap.
    int load[4] = {};
    for (int b = bands - 1; b >= 0; --b) {
        int l = 0;
        for (int i = 1; i < 4; ++i)
            if (load[i] < load[l]) l = i;
        load[l] += band_edges[b + 1] - band_edges[b];
        nb.lane[b] = l;
        nb.last_step[b] = load[l] - 1;
    }
    // Steps past a lane's last band read line 0 and count nothing.
    nb.steps.assign(static_cast<size_t>(*std::max_element(load, load + 4)), NoiseBands::Step{});
    for (int b = 0; b < bands; ++b) {
        const int lo = band_edges[b], hi = band_edges[b + 1], l = nb.lane[b];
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
QUAVREL_TARGET_FMA void centre_lines_fast(const double* centre, const double* sum, const int* band_edges, int n,
                                          int* index) {
    const __m256d margin = _mm256_set1_pd(1e-12);
    int b = 0;
    for (; b + 4 <= n; b += 4) {
        const __m256d s = _mm256_loadu_pd(sum + b);
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(band_edges + b));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(band_edges + b + 1));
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
                if (!(ok >> l & 1))
                    index[b + l] = centre_line(centre[b + l], sum[b + l], band_edges[b + l], band_edges[b + l + 1]);
    }
    for (; b < n; ++b) index[b] = centre_line(centre[b], sum[b], band_edges[b], band_edges[b + 1]);
}
#endif

void centre_lines(const double* centre, const double* sum, const int* band_edges, int n, int* index) {
#if QUAVREL_AVX2
    if (angles::usable()) return centre_lines_fast(centre, sum, band_edges, n, index);
#endif
    for (int b = 0; b < n; ++b) index[b] = centre_line(centre[b], sum[b], band_edges[b], band_edges[b + 1]);
}

// A band's lines that count are those not tonal and not emptied. All the
// sums come first (band_chains): no band reads a line another band writes.
// Then the components, from the sums and centres of every step.
int components_from_sums(Spectrum& power, const NoiseBands& bands, const double (*sums)[4], const double (*centres)[4],
                         bool empty_counted) {
    const std::vector<int>& band_edges = bands.band_edges;
    const int band_count = static_cast<int>(band_edges.size()) - 1;
    if (band_count < 1) return LIST_END;
    // The lines that counted are emptied (the others are tonal or empty).
    if (empty_counted)
        for (int j = band_edges.front(); j < band_edges.back(); ++j)
            power[j].level_db = power[j].label != TONAL_COMPONENT ? FLOOR_DB : power[j].level_db;

    double band_sum[LINES], band_centre[LINES];
    int band_index[LINES];
    for (int b = 0; b < band_count; ++b) {
        band_sum[b] = sums[bands.last_step[b]][bands.lane[b]];
        band_centre[b] = centres[bands.last_step[b]][bands.lane[b]];
    }
    centre_lines(band_centre, band_sum, band_edges.data(), band_count, band_index);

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
    if (bands.band_edges.size() < 2) return LIST_END;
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
    if (bands.band_edges.size() < 2) {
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

int noise_components(Spectrum& power, const float* line_energy, const std::vector<int>& band_edges) {
    return noise_components(power, line_energy, noise_bands(band_edges));
}

}  // namespace quavrel::detail
