#include "analysis/model1/internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "analysis/fast_log10.h"

namespace quavrel::detail {

namespace {

// Removes the components of one list that lie below the threshold in quiet.
void drop_inaudible(Spectrum& power, const std::vector<ThresholdEntry>& entries, int& head) {
    int prev = LIST_END;
    for (int i = head; i != LIST_END;) {
        const int next = power[i].link;
        if (power[i].level_db < entries[power[i].entry].quiet_db) {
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

void decimate_components(Spectrum& power, const std::vector<ThresholdEntry>& entries, int& tone_head,
                         int& noise_head) {
    drop_inaudible(power, entries, tone_head);
    drop_inaudible(power, entries, noise_head);

    // Of two tonal components within 0.5 Bark the weaker goes; the lower on a tie.
    int prev = LIST_END, p = tone_head;
    while (p != LIST_END && power[p].link != LIST_END) {
        const int q = power[p].link;
        if (entries[power[q].entry].band_rate - entries[power[p].entry].band_rate < 0.5) {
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

    Maskers(const Spectrum& power, const std::vector<ThresholdEntry>& entries, int tone_head, int noise_head) {
        for (int list = 0; list < 2; ++list) {
            const bool tonal = list == 0;
            const int first = count;
            for (int i = tonal ? tone_head : noise_head; i != LIST_END; i = power[i].link) {
                const double p = power[i].level_db;
                const double zj = entries[power[i].entry].band_rate;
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
void entry_masks(Maskers& ms, const std::vector<ThresholdEntry>& entries, const int* list, int n,
                 int bitrate_per_channel, double* out) {
    ms.rewind();
    for (int i0 = 0; i0 < n; i0 += kLanes) {
        double z[kLanes], sums[kLanes], quiet[kLanes], mask[kLanes];
        for (int l = 0; l < kLanes; ++l) {
            const ThresholdEntry& e = entries[list[std::min(i0 + l, n - 1)]];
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

void masking_thresholds(const Spectrum& power, std::vector<ThresholdEntry>& entries, int tone_head,
                        int noise_head, int bitrate_per_channel) {
    Maskers ms(power, entries, tone_head, noise_head);
    const int sub_size = static_cast<int>(entries.size());
    int list[LINES + 1];
    double mask[LINES + 1];
    for (int k = 1; k < sub_size; ++k) list[k - 1] = k;
    entry_masks(ms, entries, list, sub_size - 1, bitrate_per_channel, mask);
    for (int k = 1; k < sub_size; ++k) entries[k].mask_db = mask[k - 1];
}

SubbandEntries subband_entries(const std::vector<ThresholdEntry>& entries, int sblimit) {
    SubbandEntries w;
    w.sblimit = sblimit;
    const int sub_size = static_cast<int>(entries.size());
    for (int sb = 0, j = 1; sb < sblimit; ++sb) {
        if (j >= sub_size - 1) {
            w.first[sb] = -1;
            continue;
        }
        int e = j;
        while (e < sub_size && entries[e].line_index / 16 == sb) ++e;
        w.first[sb] = j;
        w.end[sb] = std::max(e, j + 1);
        w.top = std::max(w.top, w.end[sb]);
        j = e;
    }
    // Band rates ascend (entry 0 aside), so each near window is one stretch
    // of them. Where they do not (hand-made tables) a window may lose
    // entries, whose bounds then miss terms and stay bounds.
    for (int k = 0; k < LINES + 4; ++k) w.rate[k] = k < sub_size ? entries[k].band_rate : INFINITY;
    for (int e = 0; e < sub_size; ++e) {
        const double z = entries[e].band_rate;
        int lo = 1;
        while (lo < sub_size && !(entries[lo].band_rate - z >= double(kNearBelow))) ++lo;
        int hi = lo;
        while (hi < sub_size && entries[hi].band_rate - z < double(kNearAbove)) ++hi;
        w.near_lo[e] = lo;
        w.near_hi[e] = hi;
    }
    for (int h = 0; h < 2; ++h)  // without and with bits to spare
        for (int k = 0; k < LINES + 4; ++k)
            w.quiet[h][k] = k >= 1 && k < w.top ? quiet_db(entries[k], h == 1) : -INFINITY;
    return w;
}

void threshold_minima(const Spectrum& power, const std::vector<ThresholdEntry>& entries, int tone_head,
                      int noise_head, int bitrate_per_channel, const SubbandEntries& walk, double* ltmin) {
    // Each entry's mask is at least its bound (add_db(a, b) >= max(a, b)), and
    // a subband's minimum is an entry's mask. So an entry whose bound lies
    // above a mask of its subband cannot be the minimum, nor tie with it, and
    // its mask is not formed: first the entry of least bound in each
    // subband, then those whose bounds do not exceed that entry's mask.
    const int sblimit = walk.sblimit, top = walk.top;
    Maskers ms(power, entries, tone_head, noise_head);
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
    entry_masks(ms, entries, list, n, bitrate_per_channel, out);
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
    entry_masks(ms, entries, list, n, bitrate_per_channel, out);
    for (int i = 0; i < n; ++i) mask[list[i]] = out[i];
    // subband_minima's walk over the masks formed (the others lie above).
    for (int sb = 0; sb < sblimit; ++sb) {
        if (walk.first[sb] < 0) {
            ltmin[sb] = entries.back().quiet_db;
            continue;
        }
        double m = INFINITY;
        for (int k = walk.first[sb]; k < walk.end[sb]; ++k) m = mask[k] < m ? mask[k] : m;
        ltmin[sb] = m;
    }
}

void subband_minima(const std::vector<ThresholdEntry>& entries, double* ltmin, int sblimit) {
    const int sub_size = static_cast<int>(entries.size());
    int j = 1;
    for (int sb = 0; sb < sblimit; ++sb) {
        if (j >= sub_size - 1) {
            ltmin[sb] = entries[sub_size - 1].quiet_db;
            continue;
        }
        double m = entries[j].mask_db;
        while (j < sub_size && entries[j].line_index / 16 == sb) {
            if (entries[j].mask_db < m) m = entries[j].mask_db;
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

}  // namespace quavrel::detail
