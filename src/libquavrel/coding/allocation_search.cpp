#include "coding/allocation_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "simd/vectors.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if QUAVREL_AVX2
#include <immintrin.h>
#endif

namespace quavrel {

namespace {

// The entry smallest_mnr would pick, kept up to date as entries change: the keys of
// the 64 (channel, subband) entries ("leaves", channel-major, kClosed for
// those it skips) in eight groups of eight, held by the caller, and the
// smallest key of each group. The pick is the first entry whose key equals
// the smallest group key: the lowest index on ties (+0 and -0 among them), as
// in smallest_mnr's scan. Two shallow levels instead of a tournament, whose update
// is a chain of dependent matches.
class SmallestMnr {
public:
    static constexpr int kLeaves = 2 * SBLIMIT;

    // key: 16-byte aligned.
    explicit SmallestMnr(const double* key) {
        for (int g = 0; g < kGroups; ++g) regroup(key, g);
    }
    void set(double* key, int leaf, double new_key) {
#if defined(__SSE2__)
        // Whole pairs are stored, so that the loads of the next search take
        // them from the store queue.
        store_lane(key + (leaf & ~1), leaf & 1, _mm_set1_pd(new_key));
#else
        key[leaf] = new_key;
#endif
        regroup(key, leaf / kGroup);
    }
    // The leaf smallest_mnr would pick, -1 when none qualifies.
    int smallest(const double* key) const {
#if defined(__SSE2__)
        const __m128d g01 = _mm_min_pd(_mm_load_pd(group_ + 0), _mm_load_pd(group_ + 2));
        const __m128d g23 = _mm_min_pd(_mm_load_pd(group_ + 4), _mm_load_pd(group_ + 6));
        __m128d m = _mm_min_pd(g01, g23);
        m = _mm_min_pd(m, _mm_shuffle_pd(m, m, 1));  // both lanes the smallest
        if (!(_mm_cvtsd_f64(m) < kClosed)) return -1;
        const int g = std::countr_zero(equal_to(group_, m));
        return kGroup * g + std::countr_zero(equal_to(key + kGroup * g, m));
#else
        int leaf = 0;
        for (int l = 1; l < kLeaves; ++l)
            if (key[l] < key[leaf]) leaf = l;
        return key[leaf] < kClosed ? leaf : -1;
#endif
    }

private:
    static constexpr int kGroup = 8, kGroups = kLeaves / kGroup;

    // The smallest key of group g (which of its equal keys does not matter).
    void regroup(const double* key, int g) {
        const double* k = key + kGroup * g;
#if defined(__SSE2__)
        __m128d m = _mm_min_pd(_mm_min_pd(_mm_load_pd(k + 0), _mm_load_pd(k + 2)),
                               _mm_min_pd(_mm_load_pd(k + 4), _mm_load_pd(k + 6)));
        m = _mm_min_pd(m, _mm_shuffle_pd(m, m, 1));
        store_lane(group_ + (g & ~1), g & 1, m);
#else
        double m = k[0];
        for (int l = 1; l < kGroup; ++l) m = k[l] < m ? k[l] : m;
        group_[g] = m;
#endif
    }

#if defined(__SSE2__)
    // Bit l set where p[l] (eight values, 16-byte aligned) equals m.
    static unsigned equal_to(const double* p, __m128d m) {
        unsigned bits = 0;
        for (int l = 0; l < 8; l += 2)
            bits |= static_cast<unsigned>(_mm_movemask_pd(_mm_cmpeq_pd(_mm_load_pd(p + l), m))) << l;
        return bits;
    }
    // Lane `lane` of the pair at p (16-byte aligned) from v, the other kept.
    static void store_lane(double* p, int lane, __m128d v) {
        alignas(16) static const uint64_t kLane[2][2] = {{~uint64_t{0}, 0}, {0, ~uint64_t{0}}};
        const __m128d mask = _mm_load_pd(reinterpret_cast<const double*>(kLane[lane]));
        _mm_store_pd(p, _mm_or_pd(_mm_and_pd(mask, v), _mm_andnot_pd(mask, _mm_load_pd(p))));
    }
#endif

    alignas(16) double group_[kGroups] = {};

public:
    // Bit j set where k[j] < t (j < 4; k 16-byte aligned).
    static unsigned below(const double* k, double t) {
#if defined(__SSE2__)
        const __m128d tv = _mm_set1_pd(t);
        return static_cast<unsigned>(_mm_movemask_pd(_mm_cmplt_pd(_mm_load_pd(k), tv)) |
                                     _mm_movemask_pd(_mm_cmplt_pd(_mm_load_pd(k + 2), tv)) << 2);
#else
        unsigned bits = 0;
        for (int j = 0; j < 4; ++j) bits |= static_cast<unsigned>(k[j] < t) << j;
        return bits;
#endif
    }
};

#if QUAVREL_AVX2
// The same search with the group minima in two registers, and a leaf's group
// read and written as whole vectors: the next pick waits on no store.
class SmallestMnrAvx2 {
public:
    // key: 32-byte aligned.
    QUAVREL_TARGET_AVX2 inline explicit SmallestMnrAvx2(const double* key) {
        double mins[8];
        for (int g = 0; g < 8; ++g) {
            mins[g] = key[8 * g];
            for (int l = 1; l < 8; ++l) mins[g] = key[8 * g + l] < mins[g] ? key[8 * g + l] : mins[g];
        }
        g0_ = _mm256_loadu_pd(mins);
        g1_ = _mm256_loadu_pd(mins + 4);
    }
    QUAVREL_TARGET_AVX2 inline int smallest(const double* key) const {
        const __m256d m = all_min(g0_, g1_);
        if (!(_mm256_cvtsd_f64(m) < kClosed)) return -1;
        const int g = std::countr_zero(equal_to(g0_, g1_, m));
        const double* k = key + 8 * g;
        return 8 * g + std::countr_zero(equal_to(_mm256_load_pd(k), _mm256_load_pd(k + 4), m));
    }
    QUAVREL_TARGET_AVX2 inline void set(double* key, int leaf, double new_key) {
        const int g = leaf >> 3;
        double* k = key + 8 * g;
        const __m256i lane = _mm256_set1_epi64x(leaf & 7);
        const __m256d v = _mm256_set1_pd(new_key);
        const __m256d k0 = _mm256_blendv_pd(_mm256_load_pd(k), v, select(lane, 0));
        const __m256d k1 = _mm256_blendv_pd(_mm256_load_pd(k + 4), v, select(lane, 4));
        _mm256_store_pd(k, k0);
        _mm256_store_pd(k + 4, k1);
        const __m256d m = all_min(k0, k1);
        const __m256i group = _mm256_set1_epi64x(g);
        g0_ = _mm256_blendv_pd(g0_, m, select(group, 0));
        g1_ = _mm256_blendv_pd(g1_, m, select(group, 4));
    }

private:
    // Every lane the smallest of a's and b's.
    QUAVREL_TARGET_AVX2 static inline __m256d all_min(__m256d a, __m256d b) {
        __m256d m = _mm256_min_pd(a, b);
        m = _mm256_min_pd(m, _mm256_permute2f128_pd(m, m, 1));
        return _mm256_min_pd(m, _mm256_permute_pd(m, 5));
    }
    // Bit l set where lane l of {a, b} equals m.
    QUAVREL_TARGET_AVX2 static inline unsigned equal_to(__m256d a, __m256d b, __m256d m) {
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(a, m, _CMP_EQ_OQ))) |
               static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(b, m, _CMP_EQ_OQ))) << 4;
    }
    // All ones in the lane of lanes from..from+3 that i names.
    QUAVREL_TARGET_AVX2 static inline __m256d select(__m256i i, long long from) {
        return _mm256_castsi256_pd(_mm256_cmpeq_epi64(i, _mm256_setr_epi64x(from, from + 1, from + 2, from + 3)));
    }

    __m256d g0_, g1_;

public:
    // Bit j set where k[j] < t (j < 4; k 32-byte aligned).
    QUAVREL_TARGET_AVX2 static inline unsigned below(const double* k, double t) {
        return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(_mm256_load_pd(k), _mm256_set1_pd(t), _CMP_LT_OQ)));
    }
};
#endif

}  // namespace

namespace {

// The bits of a closed entry's next step, above any budget.
constexpr int kNever = 1 << 30;

// The greedy search of allocate_bits from code 0 everywhere: codes into
// `code` (by leaf), the bits spent returned. `key` and `next_step` (by leaf)
// are where it keeps the entries' keys and the bits of their next steps
// (kNever for entries closed, for the test after a refusal); they start as
// from's (taken in place where they are those arrays already).
template <class Search>
QUAVREL_INLINE int greedy(const StepTables& t, const SearchStart& from, int remaining, int* code, double* key,
                          int* next_step) {
    constexpr int kLeaves = 2 * SBLIMIT;
    const double* smr = from.smr;
    const int* first_extra = from.first_extra;
    const int shared_from = from.shared_from;
    if (from.key != key) std::memcpy(key, from.key, sizeof(double[kLeaves]));
    if (from.next) {
        if (from.next != next_step) std::memcpy(next_step, from.next, sizeof(int[kLeaves]));
    } else {
        // Costed for every leaf (all have a code and side information), chosen
        // after: a choice, not a branch.
        for (int l = 0; l < kLeaves; ++l) {
            const int step = static_cast<int>(t.step_bits[l % SBLIMIT][code[l]]) + (code[l] > 0 ? 0 : first_extra[l]);
            next_step[l] = key[l] < kClosed ? step : kNever;
        }
    }
    int used = from.used;
    // Once no open entry's next step fits, every further pick only closes an
    // entry: the allocation is final.
    const auto settled = [&] {
        int least = kNever;
        for (int l = 0; l < kLeaves; ++l) least = std::min(least, next_step[l]);
        return remaining < used + least;
    };
    if (from.refused && settled()) return used;
    Search search(key);
    for (;;) {
        const int leaf = search.smallest(key);
        if (leaf < 0) break;
        // An empty band has code 0, whose sample bits count 0: the step costs the
        // difference either way, plus the side information on a first step.
        const int sb = leaf % SBLIMIT, c = code[leaf];
        const int need = used + static_cast<int>(t.step_bits[sb][c]) + (c > 0 ? 0 : first_extra[leaf]);
        const bool fits = remaining >= need;
        used = fits ? need : used;
        const int next = fits ? c + 1 : c;
        code[leaf] = next;
        const double k = fits ? open_key(t.key_snr[sb][next] - smr[leaf]) : kClosed;
        search.set(key, leaf, k);
        next_step[leaf] = k < kClosed ? static_cast<int>(t.step_bits[sb][next]) : kNever;
        if (sb >= shared_from) {
            const int other = leaf ^ SBLIMIT;
            code[other] = next;
            const double ko = fits ? open_key(t.key_snr[sb][next] - smr[other]) : kClosed;
            search.set(key, other, ko);
            next_step[other] = ko < kClosed ? static_cast<int>(t.step_bits[sb][next]) : kNever;
        }
        if (!fits && settled()) break;
    }
    return used;
}

// The set bits of each four-bit mask, lowest first (the rest repeats 0).
typedef int v4i __attribute__((vector_size(16)));
alignas(16) constexpr v4i kSetBits[16] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0},
                                           {2, 0, 0, 0}, {0, 2, 0, 0}, {1, 2, 0, 0}, {0, 1, 2, 0},
                                           {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0},
                                           {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3}};

// SBLIMIT in the bytes of each four-bit mask's set bits.
constexpr unsigned char kSecondLeaf[16][4] = {
    {0, 0, 0, 0},       {32, 0, 0, 0},       {0, 32, 0, 0},       {32, 32, 0, 0},
    {0, 0, 32, 0},      {32, 0, 32, 0},      {0, 32, 32, 0},      {32, 32, 32, 0},
    {0, 0, 0, 32},      {32, 0, 0, 32},      {0, 32, 0, 32},      {32, 32, 0, 32},
    {0, 0, 32, 32},     {32, 0, 32, 32},     {0, 32, 32, 32},     {32, 32, 32, 32}};
static_assert(SBLIMIT == 32);

// Until the first refusal every pick fits, so while each entry's (key, leaf)
// rises from step to step the picks are the entries' steps merged in order of
// (key, leaf), then code; the first refusal is the first step whose running
// sum of bits passes the budget. That step lies among the steps with keys in
// [lo, hi) for any lo whose steps below fit and hi whose steps below do not:
// only those are sorted. An entry is an unshared leaf or a shared band's
// pair, whose key is the smaller of its leaves' (channel 0 on a tie).
struct Bracket {
    // The steps, entry after entry, each entry's in code order in a row of
    // its width (codes to the highest rounded up to four, the rest closed):
    // those build makes, or rows shared with other searches (take).
    static constexpr int kMax = 2 * SBLIMIT * 16;
    alignas(32) double row_key[kMax];
    alignas(32) long long row_bits[kMax];
    unsigned char row_leaf[kMax];
    const double* key = row_key;
    const long long* bits = row_bits;
    const unsigned char* leaf = row_leaf;  // the leaf that takes the step
    int n = 0;
    // Entry e's steps are key[entry_start[e]] to key[entry_end[e] - 1].
    int entry_start[2 * SBLIMIT], entry_end[2 * SBLIMIT];
    unsigned char entry_leaf[2 * SBLIMIT];  // the entry's channel-0 leaf (its only one unshared)
    int entries = 0;
    long long total = 0;  // the bits of all steps
    // Those below the thresholds where the first refusal is looked for first
    // (build's three, or take's grid).
    long long near_bits[SharedRows::kGrid] = {};
    int nnear = 3;
    // With take, the steps of entry e's row below the grid's thresholds,
    // kClosed and -inf: count[entry_row[e]].
    const long long (*count)[SharedRows::kGrid + 2] = nullptr;
    unsigned char entry_row[2 * SBLIMIT];

    // False where a pair's (key, leaf) falls from a step to the next.
    // near[] are three thresholds (where the first refusal is looked for
    // first), whose bits below are summed as the rows are made.
    QUAVREL_INLINE bool build(const StepTables& t, const SearchStart& from, int channels, int sblimit,
                              const double* near) {
        using simd::v4d;
        using simd::v4l;
        const v4d closed = simd::splat(kClosed), bound = simd::splat(999999.0);
        const v4d n0 = simd::splat(near[0]), n1 = simd::splat(near[1]), n2 = simd::splat(near[2]);
        v4l all = {0, 0, 0, 0}, s0 = all, s1 = all, s2 = all;
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < sblimit; ++sb) {
                const bool pair = sb >= from.shared_from;
                if (pair && ch == 1) continue;
                const int l0 = ch * SBLIMIT + sb, l1 = l0 + SBLIMIT, w = t.width[sb];
                entry_start[entries] = n;
                entry_leaf[entries++] = static_cast<unsigned char>(l0);
                const v4d lt0 = simd::splat(from.smr[l0]);
                // The first step's side information, of the leaf that takes it.
                const double first0 = from.key[l0];
                const bool first_second = pair && from.key[l1] < first0;
                v4l extra = {from.first_extra[first_second ? l1 : l0], 0, 0, 0};
                for (int c = 0; c < w; c += 4) {
                    const v4d snr_c = simd::load(t.key_snr[sb] + c);
                    v4d k = snr_c - lt0;
                    k = k < bound ? k : closed;  // open_key
                    if (c == 0) k[0] = from.key[l0];  // the start's key (it may carry a leaf's own hole penalty)
                    if (pair) {
                        v4d k1 = snr_c - simd::splat(from.smr[l1]);
                        k1 = k1 < bound ? k1 : closed;
                        if (c == 0) k1[0] = from.key[l1];
                        const v4l second = k1 < k;
                        k = second ? k1 : k;
                        for (int j = 0; j < 4; ++j) row_leaf[n + c + j] = static_cast<unsigned char>(second[j] ? l1 : l0);
                    } else {
                        std::memset(row_leaf + n + c, l0, 4);
                    }
                    simd::store(row_key + n + c, k);
                    v4l b;
                    std::memcpy(&b, t.step_bits[sb] + c, sizeof b);
                    b += extra;
                    extra = v4l{0, 0, 0, 0};
                    std::memcpy(row_bits + n + c, &b, sizeof b);
                    all += b & (k < closed);
                    s0 += b & (k < n0);
                    s1 += b & (k < n1);
                    s2 += b & (k < n2);
                }
                if (pair) {
                    for (int c = 1; c < t.top_code[sb]; ++c) {
                        const double a = key[n + c - 1], k = key[n + c];
                        if (k < a || (!(a < k) && leaf[n + c] < leaf[n + c - 1])) return false;
                    }
                } else if (t.top_code[sb] > 1 && key[n + 1] < key[n]) {
                    return false;  // the start's key above the table's next (keys_rise covers the rest)
                }
                n += w;
                entry_end[entries - 1] = n;
            }
        total = (all[0] + all[1]) + (all[2] + all[3]);
        near_bits[0] = (s0[0] + s0[1]) + (s0[2] + s0[3]);
        near_bits[1] = (s1[0] + s1[1]) + (s1[2] + s1[3]);
        near_bits[2] = (s2[0] + s2[1]) + (s2[2] + s2[3]);
        return true;
    }

    // The bits of the steps with keys below t.
    QUAVREL_INLINE long long bits_below(double t) const {
        simd::v4l sum = {0, 0, 0, 0};
        const simd::v4d tv = simd::splat(t);
        for (int e = 0; e < entries; ++e)
            for (int i = entry_start[e]; i < entry_end[e]; i += 4) {
                simd::v4l b;
                std::memcpy(&b, bits + i, sizeof b);
                sum += b & (simd::load(key + i) < tv);
            }
        return (sum[0] + sum[1]) + (sum[2] + sum[3]);
    }

    // What build makes, from the rows of `rows` (made there where missing or
    // made with other side information), with the grid of `rows` as the
    // thresholds: false where a pair's (key, leaf) falls from a step to the
    // next. The bits and steps below the grid come with each row.
    //
    // No row's key falls from a step to the next: with keys_rise, key_snr
    // never falls along a row up to its highest code, and from there it is
    // +inf; subtracting one smr (rounding keeps the order) and open_key
    // (which never gives NaN) keep that order, and a pair's key is the
    // smaller of two such keys. So the steps below any threshold are a prefix
    // of each row, and those below kClosed come first.
    QUAVREL_INLINE bool take(const StepTables& t, const SearchStart& from, int channels, int sblimit,
                             SharedRows& rows) {
        using simd::v4d;
        using simd::v4l;
        constexpr int kWidth = SharedRows::kWidth, kGrid = SharedRows::kGrid;
        const v4d closed = simd::splat(kClosed), bound = simd::splat(999999.0);
        const v4d grid0 = simd::load(rows.grid), grid1 = simd::load(rows.grid + 4);
        key = rows.key;
        bits = rows.bits;
        leaf = rows.leaf;
        count = rows.count;
        nnear = kGrid;
        v4l near0 = {0, 0, 0, 0}, near1 = near0;
        total = 0;
        // As build makes an entry's row: its keys, and its step bits with the
        // first step's side information.
        const auto make = [&](int row, int sb, int extra, const v4d* second_smr) {
            const int at = kWidth * row, w = t.width[sb];
            const v4l first = {extra, 0, 0, 0};
            v4l all = {0, 0, 0, 0}, open = all;
            // The steps below the grid's lowest threshold, their bits, and the
            // steps below its highest.
            v4l under = all, under_bits = all, inside = all;
            const v4d lowest = simd::splat(rows.grid[0]), highest = simd::splat(rows.grid[kGrid - 1]);
            // Read once: the row's stores could otherwise change them.
            const v4d smr0 = simd::splat(from.smr[row < 2 * SBLIMIT ? row : sb]);
            const v4d smr1 = second_smr ? *second_smr : smr0;
            const double start0 = from.key[row < 2 * SBLIMIT ? row : sb], start1 = from.key[sb + SBLIMIT];
            // An own row falls only from its start's key to the next (keys_rise).
            bool own_falls = false;
            // The first four steps apart: only they take the start's key and
            // the side information (no test of c on every four).
            const auto four = [&]<bool kFirst>(int c) {
                const v4d snr_c = simd::load(t.key_snr[sb] + c);
                v4d k = snr_c - smr0;
                k = k < bound ? k : closed;  // open_key
                if constexpr (kFirst) k[0] = start0;  // as build's
                if (second_smr) {
                    v4d k1 = snr_c - smr1;
                    k1 = k1 < bound ? k1 : closed;
                    if constexpr (kFirst) k1[0] = start1;
                    const v4l second = k1 < k;
                    k = second ? k1 : k;
                    // sb, or sb + SBLIMIT where the second leaf's key is the
                    // smaller: four bytes at once (no carry from byte to byte).
                    const unsigned lanes = static_cast<unsigned>((second[0] & 1) | (second[1] & 2) |
                                                                 (second[2] & 4) | (second[3] & 8));
                    uint32_t bytes;
                    std::memcpy(&bytes, kSecondLeaf[lanes], sizeof bytes);
                    bytes += 0x01010101u * static_cast<uint32_t>(sb);
                    std::memcpy(rows.leaf + at + c, &bytes, sizeof bytes);
                }
                // Past the highest code the key is closed, which falls from none.
                if constexpr (kFirst) own_falls = k[1] < k[0];
                simd::store(rows.key + at + c, k);
                v4l b;
                std::memcpy(&b, t.step_bits[sb] + c, sizeof b);
                if constexpr (kFirst) b += first;
                std::memcpy(rows.bits + at + c, &b, sizeof b);
                const v4l is_open = k < closed;
                all += b & is_open;
                open -= is_open;
                const v4l is_under = k < lowest;
                under -= is_under;
                under_bits += b & is_under;
                inside -= k < highest;
            };
            if (w > 0) four.template operator()<true>(0);
            for (int c = 4; c < w; c += 4) four.template operator()<false>(c);
            // Two sums of lanes at once.
            const auto sums = [](v4l a, v4l b, long long& sum_a, long long& sum_b) {
                const v4l h = __builtin_shufflevector(a, b, 0, 4, 2, 6) + __builtin_shufflevector(a, b, 1, 5, 3, 7);
                sum_a = h[0] + h[2];
                sum_b = h[1] + h[3];
            };
            // At most 16 steps a row: three counts in one sum.
            long long counts, first_bits, all_bits;
            sums(open + (under << 8) + (inside << 16), under_bits, counts, first_bits);
            sums(all, all, all_bits, all_bits);
            // The steps below the lowest threshold lie below every one, those
            // from the highest up below none: only the steps between are
            // held against the whole grid, one at a time.
            const int n = static_cast<int>(counts & 255), from_c = static_cast<int>(counts >> 8 & 255);
            const int to_c = static_cast<int>(counts >> 16);
            v4l below0 = {from_c, from_c, from_c, from_c}, below1 = below0;
            v4l bits0 = {first_bits, first_bits, first_bits, first_bits}, bits1 = bits0;
            // Two steps whether or not they are between (more are rare): no
            // branch on the row's edges. Those past the row read its padding.
            const auto step = [&](int c) {
                const long long in = c < to_c ? -1 : 0;
                const v4l within = {in, in, in, in};
                const v4d k = simd::splat(rows.key[at + c]);
                const long long b = rows.bits[at + c];
                const v4l bv = {b, b, b, b};
                const v4l m0 = (k < grid0) & within, m1 = (k < grid1) & within;
                below0 -= m0;
                below1 -= m1;
                bits0 += bv & m0;
                bits1 += bv & m1;
            };
            step(from_c);
            step(from_c + 1);
            for (int c = from_c + 2; c < to_c; ++c) step(c);
            std::memcpy(rows.grid_bits[row], &bits0, sizeof bits0);
            std::memcpy(rows.grid_bits[row] + 4, &bits1, sizeof bits1);
            std::memcpy(rows.count[row], &below0, sizeof below0);
            std::memcpy(rows.count[row] + 4, &below1, sizeof below1);
            rows.count[row][kGrid] = n;
            rows.count[row][kGrid + 1] = 0;
            bool rises = true;
            if (second_smr) {
                for (int c = 1; c < t.top_code[sb]; ++c) {
                    const double a = rows.key[at + c - 1], k = rows.key[at + c];
                    if (k < a || (!(a < k) && rows.leaf[at + c] < rows.leaf[at + c - 1])) rises = false;
                }
            } else if (own_falls) {
                rises = false;  // as build's
            }
            rows.total[row] = all_bits;
            rows.extra[row] = extra;
            rows.rises[row] = rises;
            rows.made[row] = true;
        };
        // The row as an entry: its steps, and their bits below the grid.
        const auto enter = [&](int row, int l0, int w) {
            const int at = kWidth * row;
            entry_start[entries] = at;
            entry_end[entries] = at + w;
            entry_row[entries] = static_cast<unsigned char>(row);
            entry_leaf[entries++] = static_cast<unsigned char>(l0);
            total += rows.total[row];
            v4l b;
            std::memcpy(&b, rows.grid_bits[row], sizeof b);
            near0 += b;
            std::memcpy(&b, rows.grid_bits[row] + 4, sizeof b);
            near1 += b;
        };
        const int own_below = std::min(sblimit, from.shared_from);
        for (int ch = 0; ch < channels; ++ch) {
            for (int sb = 0; sb < own_below; ++sb) {
                const int l0 = ch * SBLIMIT + sb;
                const int extra = from.first_extra[l0];
                if (!rows.made[l0] || rows.extra[l0] != extra) {
                    std::memset(rows.leaf + kWidth * l0, l0, kWidth);
                    make(l0, sb, extra, nullptr);
                }
                if (!rows.rises[l0]) return false;
                enter(l0, l0, t.width[sb]);
            }
            if (ch == 0)
                for (int sb = own_below; sb < sblimit; ++sb) {
                    const int l1 = sb + SBLIMIT, row = 2 * SBLIMIT + sb;
                    // The first step's side information, of the leaf that takes it.
                    const double first0 = from.key[sb];
                    const bool first_second = from.key[l1] < first0;
                    const int extra = from.first_extra[sb + SBLIMIT * first_second];  // no branch
                    if (!rows.made[row] || rows.extra[row] != extra) {
                        const v4d second_smr = simd::splat(from.smr[l1]);
                        make(row, sb, extra, &second_smr);
                    }
                    if (!rows.rises[row]) return false;
                    enter(row, sb, t.width[sb]);
                }
        }
        for (int j = 0; j < 4; ++j) {
            near_bits[j] = near0[j];
            near_bits[4 + j] = near1[j];
        }
        return true;
    }

    // Bit j set where the key of step i + j is below t (j < 4).
    template <class Search>
    QUAVREL_INLINE unsigned below(int i, double t) const {
        return Search::below(key + i, t);
    }

    // The codes reached, the bits spent and the keys at the first refusal,
    // into code_of and from, looked for first between build's thresholds
    // `near`; `guess` becomes the key of the refused step (kClosed when every
    // step fits), where the next frame looks.
    template <class Search>
    QUAVREL_INLINE void run(const StepTables& t, SearchStart& from, int remaining, const double* near, int* code_of,
                            double* keys, int* next, double& guess) const {
        // Where every step fits, all are below lo. lo_at and hi_at name lo
        // and hi among the thresholds of count (-1: neither).
        constexpr int kAtClosed = SharedRows::kGrid, kAtNone = SharedRows::kGrid + 1;
        double lo = kClosed, hi = kClosed;
        int lo_at = kAtClosed, hi_at = kAtClosed;
        long long below_lo = total;
        if (below_lo > remaining) {
            lo = -INFINITY;
            lo_at = kAtNone;
            below_lo = 0;
            // The thresholds around the guess first; from there widen by
            // doubling steps until the bits below lo fit and those below hi do not.
            const int last = nnear - 1;
            int i = 0;
            while (i < nnear && near_bits[i] <= remaining) ++i;
            if (i > 0) {
                lo = near[i - 1];
                lo_at = i - 1;
                below_lo = near_bits[i - 1];
            }
            if (i > 0 && i < nnear) {
                hi = near[i];
                hi_at = i;
            } else if (i == nnear) {
                for (double w = 1.0;; w *= 2.0) {
                    const double h = near[last] + w;
                    if (!(h < 1e6)) break;  // hi stays kClosed
                    const long long at_h = bits_below(h);
                    if (at_h > remaining) {
                        hi = h;
                        hi_at = -1;
                        break;
                    }
                    lo = h;
                    lo_at = -1;
                    below_lo = at_h;
                }
            } else {
                hi = near[0];
                hi_at = 0;
                for (double w = 1.0;; w *= 2.0) {
                    const double l = near[0] - w;
                    if (!(l > -1e6)) break;  // lo stays -inf
                    const long long at_l = bits_below(l);
                    if (at_l <= remaining) {
                        lo = l;
                        lo_at = -1;
                        below_lo = at_l;
                        break;
                    }
                    hi = l;
                    hi_at = -1;
                }
            }
        }
        // Every step below lo is taken: a prefix of each entry's.
        int used = static_cast<int>(below_lo);
        // A search takes at most kMax steps; four are written at a time.
        int sorted[kMax + 4];
        int m = 0;
        if (count && lo_at >= 0 && hi_at >= 0) {
            // Counted: the steps between lo and hi are a run of each row.
            for (int e = 0; e < entries; ++e) {
                const long long* below = count[entry_row[e]];
                const int reached = static_cast<int>(below[lo_at]), end = static_cast<int>(below[hi_at]);
                // Four written whether or not they are in the window (a run
                // of more is rare): no branch on the window's edges.
                const v4i at = entry_start[e] + reached + v4i{0, 1, 2, 3};
                std::memcpy(sorted + m, &at, sizeof at);
                for (int c = 4; c < end - reached; c += 4) {
                    const v4i more = at + c;
                    std::memcpy(sorted + m + c, &more, sizeof more);
                }
                m += end - reached;
                const int l0 = entry_leaf[e];
                code_of[l0] = reached;
                if (l0 % SBLIMIT >= from.shared_from) code_of[l0 + SBLIMIT] = reached;
            }
        } else {
            for (int e = 0; e < entries; ++e) {
                int reached = 0;
                for (int i = entry_start[e]; i < entry_end[e]; i += 4) {
                    const unsigned taken = below<Search>(i, lo);
                    reached += std::popcount(taken);
                    // The steps of the four between lo and hi, without a branch
                    // on each (which the window's edges make unforeseeable).
                    const unsigned open = below<Search>(i, hi) & ~taken;
                    const v4i at = i + kSetBits[open];
                    std::memcpy(sorted + m, &at, sizeof at);
                    m += std::popcount(open);
                }
                const int l0 = entry_leaf[e];
                code_of[l0] = reached;
                if (l0 % SBLIMIT >= from.shared_from) code_of[l0 + SBLIMIT] = reached;
            }
        }
        std::sort(sorted, sorted + m, [this](int a, int b) {
            if (key[a] < key[b]) return true;
            if (key[b] < key[a]) return false;
            return leaf[a] != leaf[b] ? leaf[a] < leaf[b] : a < b;  // an entry's steps in code order
        });
        int refused_leaf = -1;
        guess = kClosed;
        for (int j = 0; j < m; ++j) {
            const int i = sorted[j];
            const int need = used + static_cast<int>(bits[i]);
            const int l = leaf[i];
            if (remaining < need) {
                refused_leaf = l;
                guess = key[i];
                break;
            }
            used = need;
            ++code_of[l];
            if (l % SBLIMIT >= from.shared_from) ++code_of[l ^ SBLIMIT];
        }
        // The keys where the search takes over, and the bits of each open
        // entry's next step; the refused entry is closed.
        const simd::v4d closed = simd::splat(kClosed), bound = simd::splat(999999.0);
        for (int l = 0; l < 2 * SBLIMIT; l += 4) {
            const int sb = l % SBLIMIT;
            const int* c = code_of + l;
            const simd::v4d snr = {t.key_snr[sb][c[0]], t.key_snr[sb + 1][c[1]], t.key_snr[sb + 2][c[2]],
                                   t.key_snr[sb + 3][c[3]]};
            const simd::v4d start = simd::load(from.key + l);
            simd::v4d k = snr - simd::load(from.smr + l);
            k = k < bound ? k : closed;  // open_key
            // An entry still at code 0 keeps the start's key (it may carry a leaf's own hole penalty).
            const simd::v4l at_start = simd::v4l{c[0], c[1], c[2], c[3]} == 0;
            k = at_start ? start : k;
            k = start < closed ? k : closed;
            simd::store(keys + l, k);
            const v4i code4 = {c[0], c[1], c[2], c[3]};
            const v4i steps = {static_cast<int>(t.step_bits[sb][c[0]]), static_cast<int>(t.step_bits[sb + 1][c[1]]),
                               static_cast<int>(t.step_bits[sb + 2][c[2]]), static_cast<int>(t.step_bits[sb + 3][c[3]])};
            v4i extra;
            std::memcpy(&extra, from.first_extra + l, sizeof extra);
            const v4i step = steps + (extra & (code4 == 0));
            const v4i open = __builtin_convertvector(k < closed, v4i);
            const v4i n = open ? step : v4i{kNever, kNever, kNever, kNever};
            std::memcpy(next + l, &n, sizeof n);
        }
        if (refused_leaf >= 0) {
            keys[refused_leaf] = kClosed;
            next[refused_leaf] = kNever;
            if (refused_leaf % SBLIMIT >= from.shared_from) {
                keys[refused_leaf ^ SBLIMIT] = kClosed;
                next[refused_leaf ^ SBLIMIT] = kNever;
            }
        }
        from.key = keys;
        from.next = next;
        from.used = used;
        from.refused = refused_leaf >= 0;
    }
};

// The allocation's search: the bracket where it can, the greedy search
// from there (or from the start); `guess` as for Bracket::run.
template <class Search>
QUAVREL_INLINE int allocate(const StepTables& t, SearchStart from, const FrameInfo& fi, int remaining, int* code,
                            double& guess, SharedRows* rows) {
    alignas(32) double keys[2 * SBLIMIT];
    alignas(32) int next[2 * SBLIMIT];
    if (t.keys_rise) {
        Bracket bracket;
        const double g = std::isfinite(guess) ? guess : 0.0;
        const double around[3] = {g - 1.0, g, g + 1.0};
        if (rows && !rows->grid_set) {
            // Those of the frame's first search, and above: the later ones
            // (narrower bounds, more bits) mostly stop higher.
            for (int j = 0; j < SharedRows::kGrid; ++j) rows->grid[j] = g + (j - 2);
            rows->grid_set = true;
        }
        const double* near = rows ? rows->grid : around;
        // The subbands closed from the start take no step.
        const int open = std::min(fi.sblimit, from.open_below);
        if (remaining >= 0 && (rows ? bracket.take(t, from, fi.channels, open, *rows)
                                    : bracket.build(t, from, fi.channels, open, near)))
            bracket.run<Search>(t, from, remaining, near, code, keys, next, guess);
    }
    return greedy<Search>(t, from, remaining, code, keys, next);
}

}  // namespace

int allocate_plain(const StepTables& t, const SearchStart& from, const FrameInfo& fi, int remaining, int* code,
                   double& guess, SharedRows* rows) {
    return allocate<SmallestMnr>(t, from, fi, remaining, code, guess, rows);
}
#if QUAVREL_AVX2
// Flattened: the search's members are built for AVX2 and inline only here.
__attribute__((flatten)) QUAVREL_TARGET_AVX2 int allocate_avx2(const StepTables& t, const SearchStart& from,
                                                                 const FrameInfo& fi, int remaining, int* code,
                                                                 double& guess, SharedRows* rows) {
    return allocate<SmallestMnrAvx2>(t, from, fi, remaining, code, guess, rows);
}
#endif

}  // namespace quavrel
