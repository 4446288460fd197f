#include "coding/bit_allocation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "coding/frame_budget.h"
#include "filterbank/simd.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if QUAVREL_AVX2
#include <immintrin.h>
#endif

namespace quavrel {

const double snr[18] = {0.00,  7.00,  11.00, 16.00, 20.84, 25.28, 31.59, 37.75, 43.84,
                        49.89, 55.93, 61.96, 67.98, 74.01, 80.03, 86.05, 92.01, 98.01};
const int sfsPerScfsi[4] = {3, 2, 1, 2};

namespace {

// Quantizer coefficients A, B and the weight of a codeword's top bit, by class.
const double kA[17] = {0.75,        0.625,       0.875,       0.5625,      0.9375,     0.96875,
                       0.984375,    0.9921875,   0.99609375,  0.998046875, 0.999023438, 0.999511719,
                       0.999755859, 0.99987793,  0.999938965, 0.999969482, 0.999984741};
const double kB[17] = {-0.25,        -0.375,       -0.125,       -0.4375,     -0.0625,
                       -0.03125,     -0.015625,    -0.0078125,   -0.00390625, -0.001953125,
                       -0.000976563, -0.000488281, -0.000244141, -0.00012207, -0.000061035,
                       -0.000030518, -0.000015259};
const int kPdsQuantBits[17] = {2,   4,   4,    8,    8,    16,   32,   64,   128,
                               256, 512, 1024, 2048, 4096, 8192, 16384, 32768};

// Scale factor indices above 62 are not defined for a stream: silence is sent
// (and quantized) with the smallest defined scale factor.
inline unsigned sent_index(unsigned index) { return index > MAX_SCALE_INDEX ? MAX_SCALE_INDEX : index; }

inline bool shared_band(const FrameInfo& fi, int sb) { return fi.channels == 2 && sb >= fi.joint_bound; }

// Sample bits of code c for one channel's 36 samples.
inline int sample_cost(const FrameInfo& fi, int sb, int c) {
    const AllocEntry& e = fi.entry(sb, c);
    return 12 * e.group * e.bits;
}

}  // namespace

// --- scale factors -----------------------------------------------------------

namespace {

using simd::load;
using simd::splat;
using simd::store;
using simd::v4d;
typedef int v4i __attribute__((vector_size(16)));

// The scale factor index of a magnitude by its top 16 bits (positive doubles
// order as their bit patterns): the scale factors are 2^(1/3) apart, so a
// range of 1/16 of a binade, one such bucket, holds at most one of them. A
// bucket tells how many scale factors lie above it and which one it holds;
// one comparison with that one completes the count of those at least m.
// Magnitudes below the bucket of index 62 share one bucket (only the scale
// factor of silence can lie at or above them), those above index 0's another.
class ScaleBuckets {
public:
    ScaleBuckets() {
        low_ = bucket(multiple[MAX_SCALE_INDEX]) - 1;
        const int high = bucket(multiple[0]) + 1;
        for (int b = low_; b <= high; ++b) {
            Entry& e = entries_[b - low_];
            e.above = 0;
            e.held = 0;  // no positive pattern is at most 0
            for (int j = 0; j < SCALE_RANGE; ++j) {
                if (bucket(multiple[j]) > b) ++e.above;
                if (bucket(multiple[j]) == b) e.held = bits(multiple[j]);
            }
        }
        entries_[0].held = bits(multiple[SCALE_RANGE - 1]);
        top_ = high - low_;
    }
    // The largest j with m <= multiple[j], 0 when m exceeds them all (m >= 0).
    unsigned index(double m) const {
        const uint64_t u = bits(m);
        const int b = std::clamp(static_cast<int>(u >> 48) - low_, 0, top_);
        const Entry& e = entries_[b];
        const int count = e.above + (u <= e.held ? 1 : 0);
        return static_cast<unsigned>(count > 0 ? count - 1 : 0);
    }

private:
    struct Entry {
        uint64_t held;  // the pattern of the scale factor in the bucket
        int above;      // scale factors above the bucket
    };
    static uint64_t bits(double m) { return std::bit_cast<uint64_t>(m); }
    static int bucket(double m) { return static_cast<int>(bits(m) >> 48); }

    int low_, top_;
    Entry entries_[16 * 24];  // index 62's bucket is 21 binades and a bit below 2's
};

const ScaleBuckets& scale_buckets() {
    static const ScaleBuckets buckets;
    return buckets;
}

}  // namespace

unsigned scale_index(double m) { return scale_buckets().index(m); }

namespace {

// Scale factor index of each subband of one part: the largest magnitude of
// its 12 samples, four subbands at a time, then its bucket.
QUAVREL_INLINE void part_indices(const double (*part)[SBLIMIT], int from, int sblimit, unsigned* index) {
    const ScaleBuckets& buckets = scale_buckets();
    int sb = from;
    for (; sb + 4 <= sblimit; sb += 4) {
        v4d v = splat(0.0);
        for (int s = 0; s < SCALE_BLOCK; ++s) {
            const v4d x = load(part[s] + sb);
            const v4d a = (v4d)((simd::v4l)x & 0x7fffffffffffffffLL);  // fabs
            v = v < a ? a : v;                                         // std::max(v, a)
        }
        for (int l = 0; l < 4; ++l) index[sb + l] = buckets.index(v[l]);
    }
    for (; sb < sblimit; ++sb) {
        double v = 0.0;
        for (int s = 0; s < SCALE_BLOCK; ++s) v = std::max(v, std::fabs(part[s][sb]));
        index[sb] = buckets.index(v);
    }
}

void part_indices_plain(const double (*part)[SBLIMIT], int from, int sblimit, unsigned* index) {
    part_indices(part, from, sblimit, index);
}
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 void part_indices_avx2(const double (*part)[SBLIMIT], int from, int sblimit, unsigned* index) {
    part_indices(part, from, sblimit, index);
}
#endif

}  // namespace

void scale_factor_calc(const double (*samples)[PARTS][SCALE_BLOCK][SBLIMIT],
                       unsigned (*indices)[PARTS][SBLIMIT], int channels, int sblimit, int from) {
    for (int ch = 0; ch < channels; ++ch)
        for (int p = 0; p < PARTS; ++p) {
#if QUAVREL_AVX2
            if (simd::avx2()) part_indices_avx2(samples[ch][p], from, sblimit, indices[ch][p]);
            else
#endif
                part_indices_plain(samples[ch][p], from, sblimit, indices[ch][p]);
        }
}

void pick_scale(const ScaleIndices& scalar, const FrameInfo& fi, BandValues& max_sc) {
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = 0; sb < fi.sblimit; ++sb)
            max_sc[ch][sb] = multiple[std::min({scalar[ch][0][sb], scalar[ch][1][sb], scalar[ch][2][sb]})];
    for (int sb = fi.sblimit; sb < SBLIMIT; ++sb) max_sc[0][sb] = max_sc[1][sb] = 1E-20;
}

void combine_LR(const SubbandSamples& sb_sample, JointSamples& j_sample, int sblimit, int from) {
    for (int p = 0; p < PARTS; ++p)
        for (int s = 0; s < SCALE_BLOCK; ++s)
            for (int sb = from; sb < sblimit; ++sb)
                j_sample[p][s][sb] = (sb_sample[0][p][s][sb] + sb_sample[1][p][s][sb]) * 0.5;
}

namespace {

typedef int v8i __attribute__((vector_size(32)));

// By the classes of s0 - s1 and s1 - s2: the selection information, and
// where each of the three sent values comes from (1 s0, 2 s1, 3 s2, 4 the
// smaller of s0 and s2), one hex digit each, below it.
constexpr unsigned short kPattern[5][5] = {{0x0123, 0x3122, 0x3122, 0x3133, 0x0123},
                                           {0x1113, 0x2111, 0x2111, 0x2444, 0x1113},
                                           {0x2111, 0x2111, 0x2111, 0x2333, 0x1113},
                                           {0x2222, 0x2222, 0x2222, 0x2333, 0x0123},
                                           {0x0123, 0x3122, 0x3122, 0x3133, 0x0123}};

// The lanes of row in the order of index (taken modulo 8). Clang has no
// shuffle by a variable index; its build (made only for fuzzing) goes lane by lane.
QUAVREL_INLINE v8i permute(v8i row, v8i index) {
#if defined(__clang__)
    v8i r;
    for (int i = 0; i < 8; ++i) r[i] = row[index[i] & 7];
    return r;
#else
    return __builtin_shuffle(row, index);
#endif
}

QUAVREL_INLINE v8i load8(const unsigned* p) {
    v8i v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Eight subbands from sb on at a time (those from sblimit on keep theirs):
// table look-ups rather than branches, the differences of music being close
// to random; a look-up is a permutation of each row of the table by the
// second class, the first class picking the row.
QUAVREL_INLINE void pattern_lanes(unsigned (*scalar)[SBLIMIT], unsigned* scfsi, int sblimit) {
    v8i rows[5];
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 8; ++c) rows[r][c] = c < 5 ? kPattern[r][c] : 0;
    const v8i lane = {0, 1, 2, 3, 4, 5, 6, 7};
    // 0 for d <= -3, 1 for -2..-1, 2 for 0, 3 for 1..2, 4 for d >= 3 (a true comparison is -1).
    auto cls = [](v8i d) { return -((d > -3) + (d >= 0) + (d > 0) + (d >= 3)); };
    for (int sb = 0; sb < sblimit; sb += 8) {
        const v8i s0 = load8(scalar[0] + sb), s1 = load8(scalar[1] + sb), s2 = load8(scalar[2] + sb);
        const v8i c1 = cls(s0 - s1), c2 = cls(s1 - s2);
        v8i e = permute(rows[0], c2);
        for (int r = 1; r < 5; ++r) e = c1 == r ? permute(rows[r], c2) : e;
        const v8i smaller = s0 < s2 ? s0 : s2;
        auto pick = [&](v8i digit) { return digit == 1 ? s0 : digit == 2 ? s1 : digit == 3 ? s2 : smaller; };
        const v8i in = lane + sb < sblimit;
        const v8i t0 = pick((e >> 8) & 15), t1 = pick((e >> 4) & 15), t2 = pick(e & 15);
        const v8i info = in ? e >> 12 : load8(scfsi + sb);
        std::memcpy(scfsi + sb, &info, sizeof info);
        const v8i n0 = in ? t0 : s0, n1 = in ? t1 : s1, n2 = in ? t2 : s2;
        std::memcpy(scalar[0] + sb, &n0, sizeof n0);
        std::memcpy(scalar[1] + sb, &n1, sizeof n1);
        std::memcpy(scalar[2] + sb, &n2, sizeof n2);
    }
}

// Without AVX2, whose shuffles the lanes need, one subband at a time.
void pattern_plain(unsigned (*scalar)[SBLIMIT], unsigned* scfsi, int sblimit) {
    // 0 for d <= -3, 1 for -2..-1, 2 for 0, 3 for 1..2, 4 for d >= 3.
    auto cls = [](int d) { return (d > -3) + (d >= 0) + (d > 0) + (d >= 3); };
    for (int sb = 0; sb < sblimit; ++sb) {
        unsigned& s0 = scalar[0][sb];
        unsigned& s1 = scalar[1][sb];
        unsigned& s2 = scalar[2][sb];
        const unsigned e = kPattern[cls(static_cast<int>(s0) - static_cast<int>(s1))]
                                   [cls(static_cast<int>(s1) - static_cast<int>(s2))];
        const unsigned from[5] = {0, s0, s1, s2, std::min(s0, s2)};
        scfsi[sb] = e >> 12;
        s0 = from[(e >> 8) & 15];
        s1 = from[(e >> 4) & 15];
        s2 = from[e & 15];
    }
}
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 void pattern_lanes_avx2(unsigned (*scalar)[SBLIMIT], unsigned* scfsi, int sblimit) {
    pattern_lanes(scalar, scfsi, sblimit);
}
#endif

}  // namespace

void transmission_pattern(ScaleIndices& scalar, ChannelBands& scfsi, const FrameInfo& fi) {
    for (int ch = 0; ch < fi.channels; ++ch) {
#if QUAVREL_AVX2
        if (simd::avx2()) pattern_lanes_avx2(scalar[ch], scfsi[ch], fi.sblimit);
        else
#endif
            pattern_plain(scalar[ch], scfsi[ch], fi.sblimit);
    }
}

// --- bit allocation ----------------------------------------------------------

namespace {

int fixed_bits(const FrameInfo& fi) {
    int bits = 0;
    for (int sb = 0; sb < fi.sblimit; ++sb) bits += fi.nbal(sb) * (sb < fi.joint_bound ? fi.channels : 1);
    return bits;
}

// What reaching an MNR of `target` dB costs in each subband: with each
// channel's own code (below the joint-stereo bound) and with one code for
// both (from the bound up). The codes are found once; any bound then costs a
// sum (each bound tried used to search them anew).
struct TargetCosts {
    int own[SBLIMIT];
    int shared[SBLIMIT];
};

void target_costs(const BandValues& ltmin, const ChannelBands& scfsi, const FrameInfo& fi, double target,
                  TargetCosts& t) {
    for (int sb = 0; sb < fi.sblimit; ++sb) {
        const int max_code = (1 << fi.nbal(sb)) - 2;
        auto reached = [&](int c) { return c == 0 ? snr[fi.entry(sb, 0).quant] : snr[fi.entry(sb, c).quant + 1]; };
        t.own[sb] = 0;
        int first = 0;
        for (int ch = 0; ch < fi.channels; ++ch) {
            int c = 0;
            while (c < max_code && reached(c) - ltmin[ch][sb] < target) ++c;
            if (ch == 0) first = c;
            if (c > 0) t.own[sb] += sample_cost(fi, sb, c) + 2 + 6 * sfsPerScfsi[scfsi[ch][sb]];
        }
        t.shared[sb] = 0;
        if (fi.channels == 2) {
            // The second channel's search goes on from the first's code.
            int c = first;
            while (c < max_code && reached(c) - ltmin[1][sb] < target) ++c;
            if (c > 0)
                t.shared[sb] = sample_cost(fi, sb, c) + 2 + 6 * sfsPerScfsi[scfsi[0][sb]] + 2 +
                               6 * sfsPerScfsi[scfsi[1][sb]];
        }
    }
}

// Bits for every channel and subband to reach the target with the bound of `fi`.
int bits_for_bound(const TargetCosts& t, const FrameInfo& fi) {
    int required = 32 + (fi.header->error_protection ? 16 : 0) + fixed_bits(fi);
    for (int sb = 0; sb < fi.sblimit; ++sb) required += shared_band(fi, sb) ? t.shared[sb] : t.own[sb];
    return required;
}

// Bits for every channel and subband to reach an MNR of at least `target` dB.
int bits_for_target(const BandValues& ltmin, const ChannelBands& scfsi, const FrameInfo& fi, double target) {
    TargetCosts t;
    target_costs(ltmin, scfsi, fi, target, t);
    return bits_for_bound(t, fi);
}

}  // namespace

int bits_for_nonoise(const BandValues& ltmin, const ChannelBands& scfsi, const FrameInfo& fi) {
    return bits_for_target(ltmin, scfsi, fi, 0.0);
}

int VBR_bits_for_nonoise(const BandValues& ltmin, const ChannelBands& scfsi, const FrameInfo& fi,
                         int level) {
    return bits_for_target(ltmin, scfsi, fi, static_cast<double>(level));
}

void maxmnr(const double mnr[2][SBLIMIT], const unsigned char state[2][SBLIMIT], int sblimit,
            int channels, int* min_sb, int* min_ch) {
    double small = 999999.0;
    *min_sb = -1;
    *min_ch = -1;
    for (int ch = 0; ch < channels; ++ch)
        for (int sb = 0; sb < sblimit; ++sb)
            if (state[ch][sb] != 2 && mnr[ch][sb] < small) {
                small = mnr[ch][sb];
                *min_sb = sb;
                *min_ch = ch;
            }
}

namespace {

constexpr double kClosed = INFINITY;

// maxmnr takes an open entry only below its starting bound (so never NaN).
inline double open_key(double mnr) { return mnr < 999999.0 ? mnr : kClosed; }

// The entry maxmnr would pick, kept up to date as entries change: the keys of
// the 64 (channel, subband) entries ("leaves", channel-major, kClosed for
// those it skips) in eight groups of eight, held by the caller, and the
// smallest key of each group. The pick is the first entry whose key equals
// the smallest group key: the lowest index on ties (+0 and -0 among them), as
// in maxmnr's scan. Two shallow levels instead of a tournament, whose update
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
    // The leaf maxmnr would pick, -1 when none qualifies.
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

// What each step costs and reaches, from the allocation table alone: the
// highest code, the sample bits of the step from code c (0 from the highest
// code up; in 64-bit lanes for the bracket's sums), and the SNR an entry's
// key is taken from at code c (+inf from the highest code up, which closes
// it). A memo keeps them for its stream.
struct StepTables {
    const AllocTable* table = nullptr;
    int sblimit = -1;
    int top_code[SBLIMIT];
    alignas(32) long long step_bits[SBLIMIT][16];
    double key_snr[SBLIMIT][16];
    // Whether each row of key_snr is non-decreasing up to the highest code: then
    // so is every unshared entry's key, step by step.
    bool keys_rise = true;
    int width[SBLIMIT];  // the codes below the highest rounded up to four
    // How many dB an empty entry's key lies below its MNR (0 but for -x).
    double hole = 0.0;

    bool for_stream(const FrameInfo& fi, double h = 0.0) const {
        return table == fi.alloc_table && sblimit == fi.sblimit && hole == h;
    }
    void build(const FrameInfo& fi, double h = 0.0) {
        table = fi.alloc_table;
        sblimit = fi.sblimit;
        hole = h;
        keys_rise = true;
        for (int sb = 0; sb < fi.sblimit; ++sb) {
            top_code[sb] = (1 << fi.nbal(sb)) - 1;
            // Code 0 sends no samples.
            const auto sample_bits = [&](int c) { return c == 0 ? 0 : sample_cost(fi, sb, c); };
            for (int c = 0; c < 16; ++c) {
                const bool open = c < top_code[sb];
                step_bits[sb][c] = open ? sample_bits(c + 1) - sample_bits(c) : 0;
                key_snr[sb][c] = !open ? INFINITY : c == 0 ? snr[0] - hole : snr[fi.entry(sb, c).quant + 1];
                if (c > 0 && open && !(key_snr[sb][c - 1] <= key_snr[sb][c])) keys_rise = false;
            }
            width[sb] = (top_code[sb] + 3) / 4 * 4;
        }
    }
};

}  // namespace

// The order in which the greedy allocation picks its steps when none is
// refused depends only on the (channel, subband) entries' MNRs, so only on
// ltmin and the table; a refusal just drops that entry's later steps. Frames
// with the same ltmin (every frame without the model, most in quick mode) can
// therefore replay an order sorted once instead of searching at every step.
struct AllocationMemo::Order {
    struct Pick {
        unsigned char ch, sb, code, shared;
        int cost;  // its sample bits (side information is added per frame)
    };
    // The stream's step tables; the order below is for them.
    StepTables tables;
    // Those of hole_bit_allocation, and its guesses by slot.
    StepTables hole_tables;
    double hole_guess[kHoleSlots] = {};
    // Where the last search's first refusal was: near this frame's.
    double guess = 0.0;
    // What the order is for.
    bool seen = false, ready = false, unusable = false;
    int channels = -1, sblimit = -1, joint = -1;
    double ltmin[MAX_CHANNELS][SBLIMIT];
    // The steps in pick order, and how many steps each entry can be picked for.
    int count = 0;
    Pick picks[MAX_CHANNELS * SBLIMIT * 15];
    int steps[MAX_CHANNELS][SBLIMIT];

    // The tables of the stream of `fi`; a memo that meets another stream forgets its order.
    const StepTables& tables_for(const FrameInfo& fi) {
        if (!tables.for_stream(fi)) {
            tables.build(fi);
            seen = false;
        }
        return tables;
    }
    // Whole rows are compared (values past sblimit are not used, but they
    // stay the same wherever the rest does).
    bool same(const FrameInfo& fi, const BandValues& lt) const {
        return seen && channels == fi.channels && sblimit == fi.sblimit && joint == fi.joint_bound &&
               std::memcmp(ltmin, lt, sizeof(ltmin[0]) * static_cast<size_t>(channels)) == 0;
    }
    void remember(const FrameInfo& fi, const BandValues& lt) {
        seen = true;
        ready = unusable = false;
        channels = fi.channels;
        sblimit = fi.sblimit;
        joint = fi.joint_bound;
        std::memcpy(ltmin, lt, sizeof(ltmin[0]) * static_cast<size_t>(channels));
    }
    // Sorts the steps as the search would pick them: by MNR, then by entry in
    // channel-major order (maxmnr's ties), an entry's steps in turn. That holds
    // while each entry's (MNR, index) never falls from one step to the next;
    // otherwise the order is not used.
    void build(const FrameInfo& fi) {
        struct Step {
            double key;
            int leaf, code;
        };
        static_assert(MAX_CHANNELS * SBLIMIT * 15 < 65536);
        Step all[MAX_CHANNELS * SBLIMIT * 15];
        int n = 0;
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < sblimit; ++sb) {
                steps[ch][sb] = 0;
                const bool pair = shared_band(fi, sb);
                if (pair && ch == 1) continue;
                double last_key = -INFINITY;
                int last_leaf = -1;
                for (int c = 0; c < tables.top_code[sb]; ++c) {
                    const double reached = tables.key_snr[sb][c];
                    const double k0 = reached - ltmin[ch][sb];
                    double key = k0;
                    int leaf = ch * SBLIMIT + sb;
                    bool open = k0 < 999999.0;
                    if (pair) {
                        // The pair's two entries move together; the smaller MNR picks
                        // it, channel 0 on a tie.
                        const double k1 = reached - ltmin[1][sb];
                        if (k1 < 999999.0 && (!open || k1 < k0)) {
                            key = k1;
                            leaf = SBLIMIT + sb;
                            open = true;
                        }
                    }
                    if (!open) break;
                    if (key < last_key || (!(last_key < key) && leaf < last_leaf)) {
                        unusable = true;
                        return;
                    }
                    last_key = key;
                    last_leaf = leaf;
                    all[n++] = {key, leaf, c};
                    ++steps[ch][sb];
                }
                if (pair) steps[1][sb] = steps[ch][sb];
            }
        // Each entry's steps are in order already (checked above), and no two
        // steps are equivalent, so merging the entries' runs gives the sorted
        // order itself.
        const auto before = [](const Step& a, const Step& b) {
            if (a.key < b.key) return true;
            if (b.key < a.key) return false;
            return a.leaf != b.leaf ? a.leaf < b.leaf : a.code < b.code;
        };
        int run_start[MAX_CHANNELS * SBLIMIT + 1];
        int runs = 0;
        for (int i = 0; i < n; ++i)
            if (i == 0 || all[i].leaf != all[i - 1].leaf) run_start[runs++] = i;
        run_start[runs] = n;
        Step merged[MAX_CHANNELS * SBLIMIT * 15];
        Step *from = all, *to = merged;
        // Pairs of neighbouring runs, until one is left.
        while (runs > 1) {
            int out_runs = 0;
            for (int r = 0; r < runs; r += 2) {
                const int lo = run_start[r], mid = run_start[std::min(r + 1, runs)], hi = run_start[std::min(r + 2, runs)];
                std::merge(from + lo, from + mid, from + mid, from + hi, to + lo, before);
                run_start[out_runs++] = lo;
            }
            run_start[out_runs] = n;
            runs = out_runs;
            std::swap(from, to);
        }
        for (int i = 0; i < n; ++i) {
            const int ch = from[i].leaf / SBLIMIT, sb = from[i].leaf % SBLIMIT, c = from[i].code;
            picks[i] = {static_cast<unsigned char>(ch), static_cast<unsigned char>(sb), static_cast<unsigned char>(c),
                        static_cast<unsigned char>(shared_band(fi, sb)),
                        static_cast<int>(tables.step_bits[sb][c])};
        }
        count = n;
        ready = true;
    }
};

namespace {

// What the greedy search of a frame starts from, by leaf (channel-major, as
// ltmin's own layout): its signal-to-mask ratios, the side information of
// each entry's first step and its key at code 0 (kClosed for leaves not coded).
struct SearchStart {
    const double* ltmin;
    const int* first_extra;
    const double* key;
    int shared_from;  // the first shared subband (SBLIMIT for none)
    // Where the search takes over from the bracket below (code holds the
    // codes reached, key the keys at them): the bits spent, and whether its
    // last step was refused.
    int used = 0;
    bool refused = false;
};

// The greedy search of a_bit_allocation from code 0 everywhere: codes into
// `code` (by leaf), the bits spent returned.
template <class Search>
QUAVREL_INLINE int greedy(const StepTables& t, const SearchStart& from, int remaining, int* code) {
    constexpr int kLeaves = 2 * SBLIMIT;
    const double* ltmin = from.ltmin;
    const int* first_extra = from.first_extra;
    const int shared_from = from.shared_from;
    alignas(32) double key[kLeaves];
    std::memcpy(key, from.key, sizeof key);
    // The bits of each open entry's next step (kNever for the others), for
    // the test after a refusal.
    constexpr int kNever = 1 << 30;
    int next_step[kLeaves];
    for (int l = 0; l < kLeaves; ++l)
        next_step[l] = key[l] < kClosed ? static_cast<int>(t.step_bits[l % SBLIMIT][code[l]]) +
                                              (code[l] > 0 ? 0 : first_extra[l])
                                        : kNever;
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
        const double k = fits ? open_key(t.key_snr[sb][next] - ltmin[leaf]) : kClosed;
        search.set(key, leaf, k);
        next_step[leaf] = k < kClosed ? static_cast<int>(t.step_bits[sb][next]) : kNever;
        if (sb >= shared_from) {
            const int other = leaf ^ SBLIMIT;
            code[other] = next;
            const double ko = fits ? open_key(t.key_snr[sb][next] - ltmin[other]) : kClosed;
            search.set(key, other, ko);
            next_step[other] = ko < kClosed ? static_cast<int>(t.step_bits[sb][next]) : kNever;
        }
        if (!fits && settled()) break;
    }
    return used;
}

// Until the first refusal every pick fits, so while each entry's (key, leaf)
// rises from step to step the picks are the entries' steps merged in order of
// (key, leaf), then code; the first refusal is the first step whose running
// sum of bits passes the budget. That step lies among the steps with keys in
// [lo, hi) for any lo whose steps below fit and hi whose steps below do not:
// only those are sorted. An entry is an unshared leaf or a shared band's
// pair, whose key is the smaller of its leaves' (channel 0 on a tie).
struct Bracket {
    // The steps, entry after entry, each entry's in code order in a row of
    // its width (codes to the highest rounded up to four, the rest closed).
    static constexpr int kMax = 2 * SBLIMIT * 16;
    alignas(32) double key[kMax];
    alignas(32) long long bits[kMax];
    unsigned char leaf[kMax];  // the leaf that takes the step
    int n = 0;
    int entry_start[2 * SBLIMIT + 1];
    unsigned char entry_leaf[2 * SBLIMIT];  // the entry's channel-0 leaf (its only one unshared)
    int entries = 0;
    long long total = 0;  // the bits of all steps
    long long near_bits[3] = {};  // those below build's three thresholds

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
                const v4d lt0 = simd::splat(from.ltmin[l0]);
                // The first step's side information, of the leaf that takes it.
                const double first0 = open_key(t.key_snr[sb][0] - from.ltmin[l0]);
                const bool first_second = pair && open_key(t.key_snr[sb][0] - from.ltmin[l1]) < first0;
                v4l extra = {from.first_extra[first_second ? l1 : l0], 0, 0, 0};
                for (int c = 0; c < w; c += 4) {
                    const v4d snr_c = simd::load(t.key_snr[sb] + c);
                    v4d k = snr_c - lt0;
                    k = k < bound ? k : closed;  // open_key
                    if (pair) {
                        v4d k1 = snr_c - simd::splat(from.ltmin[l1]);
                        k1 = k1 < bound ? k1 : closed;
                        const v4l second = k1 < k;
                        k = second ? k1 : k;
                        for (int j = 0; j < 4; ++j) leaf[n + c + j] = static_cast<unsigned char>(second[j] ? l1 : l0);
                    } else {
                        std::memset(leaf + n + c, l0, 4);
                    }
                    simd::store(key + n + c, k);
                    v4l b;
                    std::memcpy(&b, t.step_bits[sb] + c, sizeof b);
                    b += extra;
                    extra = v4l{0, 0, 0, 0};
                    std::memcpy(bits + n + c, &b, sizeof b);
                    all += b & (k < closed);
                    s0 += b & (k < n0);
                    s1 += b & (k < n1);
                    s2 += b & (k < n2);
                }
                if (pair)
                    for (int c = 1; c < t.top_code[sb]; ++c) {
                        const double a = key[n + c - 1], k = key[n + c];
                        if (k < a || (!(a < k) && leaf[n + c] < leaf[n + c - 1])) return false;
                    }
                n += w;
            }
        entry_start[entries] = n;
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
        for (int i = 0; i < n; i += 4) {
            simd::v4l b;
            std::memcpy(&b, bits + i, sizeof b);
            sum += b & (simd::load(key + i) < tv);
        }
        return (sum[0] + sum[1]) + (sum[2] + sum[3]);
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
                            double* keys, double& guess) const {
        // Where every step fits, all are below lo.
        double lo = kClosed, hi = kClosed;
        long long below_lo = total;
        if (below_lo > remaining) {
            lo = -INFINITY;
            below_lo = 0;
            // The thresholds around the guess first; from there widen by
            // doubling steps until the bits below lo fit and those below hi do not.
            int i = 0;
            while (i < 3 && near_bits[i] <= remaining) ++i;
            if (i > 0) {
                lo = near[i - 1];
                below_lo = near_bits[i - 1];
            }
            if (i > 0 && i < 3) {
                hi = near[i];
            } else if (i == 3) {
                for (double w = 1.0;; w *= 2.0) {
                    const double h = near[2] + w;
                    if (!(h < 1e6)) break;  // hi stays kClosed
                    const long long at_h = bits_below(h);
                    if (at_h > remaining) {
                        hi = h;
                        break;
                    }
                    lo = h;
                    below_lo = at_h;
                }
            } else {
                hi = near[0];
                for (double w = 1.0;; w *= 2.0) {
                    const double l = near[0] - w;
                    if (!(l > -1e6)) break;  // lo stays -inf
                    const long long at_l = bits_below(l);
                    if (at_l <= remaining) {
                        lo = l;
                        below_lo = at_l;
                        break;
                    }
                    hi = l;
                }
            }
        }
        // Every step below lo is taken: a prefix of each entry's.
        int used = static_cast<int>(below_lo);
        int sorted[kMax];
        int m = 0;
        for (int e = 0; e < entries; ++e) {
            int reached = 0;
            for (int i = entry_start[e]; i < entry_start[e + 1]; i += 4) {
                const unsigned taken = below<Search>(i, lo);
                reached += std::popcount(taken);
                for (unsigned open = below<Search>(i, hi) & ~taken; open; open &= open - 1)
                    sorted[m++] = i + std::countr_zero(open);
            }
            const int l0 = entry_leaf[e];
            code_of[l0] = reached;
            if (l0 % SBLIMIT >= from.shared_from) code_of[l0 + SBLIMIT] = reached;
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
        // The keys where the search takes over; the refused entry is closed.
        for (int l = 0; l < 2 * SBLIMIT; ++l) {
            const int sb = l % SBLIMIT;
            keys[l] = from.key[l] < kClosed ? open_key(t.key_snr[sb][code_of[l]] - from.ltmin[l]) : kClosed;
        }
        if (refused_leaf >= 0) {
            keys[refused_leaf] = kClosed;
            if (refused_leaf % SBLIMIT >= from.shared_from) keys[refused_leaf ^ SBLIMIT] = kClosed;
        }
        from.key = keys;
        from.used = used;
        from.refused = refused_leaf >= 0;
    }
};

// The allocation's search: the bracket where it can, the greedy search
// from there (or from the start); `guess` as for Bracket::run.
template <class Search>
QUAVREL_INLINE int allocate(const StepTables& t, SearchStart from, const FrameInfo& fi, int remaining, int* code,
                            double& guess) {
    alignas(32) double keys[2 * SBLIMIT];
    if (t.keys_rise) {
        Bracket bracket;
        const double g = std::isfinite(guess) ? guess : 0.0;
        const double near[3] = {g - 1.0, g, g + 1.0};
        if (remaining >= 0 && bracket.build(t, from, fi.channels, fi.sblimit, near))
            bracket.run<Search>(t, from, remaining, near, code, keys, guess);
    }
    return greedy<Search>(t, from, remaining, code);
}

int allocate_plain(const StepTables& t, const SearchStart& from, const FrameInfo& fi, int remaining, int* code,
                   double& guess) {
    return allocate<SmallestMnr>(t, from, fi, remaining, code, guess);
}
#if QUAVREL_AVX2
// Flattened: the search's members are built for AVX2 and inline only here.
__attribute__((flatten)) QUAVREL_TARGET_AVX2 int allocate_avx2(const StepTables& t, const SearchStart& from,
                                                                 const FrameInfo& fi, int remaining, int* code,
                                                                 double& guess) {
    return allocate<SmallestMnrAvx2>(t, from, fi, remaining, code, guess);
}
#endif

// The side information a band's first step adds: selection information
// and scale factors, of both channels in a shared band.
void first_step_extra(const ChannelBands& scfsi, const FrameInfo& fi, int (*first_extra)[SBLIMIT]) {
    std::memset(first_extra, 0, sizeof(int[MAX_CHANNELS][SBLIMIT]));
    const int shared_from = fi.channels == 2 ? std::min(fi.joint_bound, fi.sblimit) : fi.sblimit;
    for (int ch = 0; ch < fi.channels; ++ch) {
        for (int sb = 0; sb < fi.sblimit; ++sb) first_extra[ch][sb] = 2 + 6 * sfsPerScfsi[scfsi[ch][sb]];
        for (int sb = shared_from; sb < fi.sblimit; ++sb) first_extra[ch][sb] += 2 + 6 * sfsPerScfsi[scfsi[1 - ch][sb]];
    }
}

// The greedy search from code 0 everywhere with `tables`, whose key at code
// 0 its start takes too: the codes into bit_alloc (below sblimit), the bits
// spent returned.
int search(const StepTables& tables, const BandValues& ltmin, const int (*first_extra)[SBLIMIT],
           ChannelBands& bit_alloc, const FrameInfo& fi, int remaining, double& guess) {
    static_assert(sizeof(BandValues) == 2 * SBLIMIT * sizeof(double));
    const double empty = snr[0] - tables.hole;
    double start[2 * SBLIMIT];
    for (int leaf = 0; leaf < 2 * SBLIMIT; ++leaf) start[leaf] = kClosed;
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = 0; sb < fi.sblimit; ++sb) start[ch * SBLIMIT + sb] = open_key(empty - ltmin[ch][sb]);
    const SearchStart from = {&ltmin[0][0], &first_extra[0][0], start, fi.channels == 2 ? fi.joint_bound : SBLIMIT};
    int code[2 * SBLIMIT] = {};
    int used;
#if QUAVREL_AVX2
    if (simd::avx2()) used = allocate_avx2(tables, from, fi, remaining, code, guess);
    else
#endif
        used = allocate_plain(tables, from, fi, remaining, code, guess);
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = 0; sb < fi.sblimit; ++sb) bit_alloc[ch][sb] = static_cast<unsigned>(code[ch * SBLIMIT + sb]);
    return used;
}

}  // namespace

AllocationMemo::AllocationMemo() : order(std::make_unique<Order>()) {}
AllocationMemo::~AllocationMemo() = default;

void a_bit_allocation(const BandValues& ltmin, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                      int* budget, FrameInfo& fi, AllocationMemo* memo) {
    enum : unsigned char { EMPTY = 0, OPEN = 1, CLOSED = 2 };
    const int berr = fi.header->error_protection ? 16 : 0;
    constexpr int banc = 32;
    *budget -= fixed_bits(fi) + berr + banc;
    const int remaining = *budget;

    AllocationMemo::Order* known = memo ? memo->order.get() : nullptr;
    StepTables own;
    if (!known) own.build(fi);
    const StepTables& tables = known ? known->tables_for(fi) : own;
    const int* top_code = tables.top_code;
    const auto& step_bits = tables.step_bits;
    int first_extra[MAX_CHANNELS][SBLIMIT];
    first_step_extra(scfsi, fi, first_extra);

    // Subbands from sblimit up stay empty.
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = 0; sb < SBLIMIT; ++sb) bit_alloc[ch][sb] = 0;
    // Sample, scale factor and selection bits spent so far (only their sum counts).
    int used = 0;
    // Whether an entry that `done` leaves out can still take its next step.
    // Once none can, every further pick only closes an entry: the allocation
    // is final. (An entry not done has a first step to take just when its
    // code is 0.)
    auto step_fits = [&](auto done) {
        for (int k = 0; k < fi.channels; ++k)
            for (int b = 0; b < fi.sblimit; ++b) {
                if (done(k, b)) continue;
                const int kc = static_cast<int>(bit_alloc[k][b]);
                const int step = static_cast<int>(step_bits[b][kc]) + (kc > 0 ? 0 : first_extra[k][b]);
                if (remaining >= used + step) return true;
            }
        return false;
    };

    if (known && !known->same(fi, ltmin)) {
        known->remember(fi, ltmin);
    } else if (known && !known->ready && !known->unusable) {
        known->build(fi);
    }
    if (known && known->ready) {
        const AllocationMemo::Order& order = *known;
        // Replay. Until the first refusal every pick is taken (an entry closes
        // unrefused only with its last step, so no pick is skipped).
        int i = 0;
        for (; i < order.count; ++i) {
            const AllocationMemo::Order::Pick& p = order.picks[i];
            const int need = used + p.cost + (p.code > 0 ? 0 : first_extra[p.ch][p.sb]);
            if (remaining < need) break;
            used = need;
            bit_alloc[p.ch][p.sb] = p.code + 1u;
            if (p.shared) bit_alloc[1 - p.ch][p.sb] = p.code + 1u;
        }
        // From there a refused step closes its entry (and its pair), whose
        // later steps are then skipped.
        bool closed[MAX_CHANNELS][SBLIMIT] = {};
        for (; i < order.count; ++i) {
            const AllocationMemo::Order::Pick& p = order.picks[i];
            const int ch = p.ch, sb = p.sb, c = p.code;
            if (closed[ch][sb]) continue;
            const int need = used + p.cost + (c > 0 ? 0 : first_extra[ch][sb]);
            const bool fits = remaining >= need;
            if (fits) {
                used = need;
                bit_alloc[ch][sb] = static_cast<unsigned>(c + 1);
                if (p.shared) bit_alloc[1 - ch][sb] = static_cast<unsigned>(c + 1);
            }
            if (!fits || c + 1 >= top_code[sb]) {
                closed[ch][sb] = true;
                if (p.shared) closed[1 - ch][sb] = true;
            }
            if (!fits && !step_fits([&](int k, int b) {
                    return closed[k][b] || static_cast<int>(bit_alloc[k][b]) >= order.steps[k][b];
                }))
                break;
        }
        *budget = remaining - used;
        return;
    }

    double no_guess = 0.0;
    *budget = remaining - search(tables, ltmin, first_extra, bit_alloc, fi, remaining, known ? known->guess : no_guess);
}

void hole_bit_allocation(const BandValues& smr, const ChannelBands& scfsi, ChannelBands& bit_alloc, int* budget,
                         FrameInfo& fi, double hole, AllocationMemo* memo, int slot) {
    *budget -= fixed_bits(fi) + (fi.header->error_protection ? 16 : 0) + 32;
    const int remaining = *budget;
    AllocationMemo::Order* known = memo ? memo->order.get() : nullptr;
    StepTables own;
    if (!known) {
        own.build(fi, hole);
    } else if (!known->hole_tables.for_stream(fi, hole)) {
        known->hole_tables.build(fi, hole);
        for (double& g : known->hole_guess) g = 0.0;
    }
    const StepTables& tables = known ? known->hole_tables : own;
    int first_extra[MAX_CHANNELS][SBLIMIT];
    first_step_extra(scfsi, fi, first_extra);
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = 0; sb < SBLIMIT; ++sb) bit_alloc[ch][sb] = 0;
    double no_guess = 0.0;
    double& guess = known && slot >= 0 && slot < kHoleSlots ? known->hole_guess[slot] : no_guess;
    *budget = remaining - search(tables, smr, first_extra, bit_alloc, fi, remaining, guess);
}

void vbr_bitrate(const BandValues& ltmin, const ChannelBands& scfsi, int* budget, FrameInfo& fi,
                 const EncoderOptions& options, FrameBudget& frame_budget) {
    FrameHeader& h = *fi.header;
    // A single-channel MPEG-1 stream may not exceed 192 kbps (index 10).
    const int top = (fi.channels == 1 && h.id == 1) ? 10 : 14;
    const int needed = VBR_bits_for_nonoise(ltmin, scfsi, fi, options.vbr_level);
    h.bitrate_index = 10;
    for (;;) {
        *budget = frame_budget.available_bits(h, options);
        if (*budget >= needed || h.bitrate_index >= top) break;
        ++h.bitrate_index;
    }
}

void frame_decisions(const BandValues& ltmin, const ChannelBands& scfsi, int* budget, FrameInfo& fi,
                     const EncoderOptions& options, FrameBudget* frame_budget) {
    FrameHeader& h = *fi.header;
    if (fi.configured_mode == MPG_MD_JOINT_STEREO) {
        h.mode = MPG_MD_STEREO;
        h.mode_extension = 0;
        fi.joint_bound = fi.sblimit;
        TargetCosts costs;
        target_costs(ltmin, scfsi, fi, 0.0, costs);
        if (bits_for_bound(costs, fi) > *budget) {
            h.mode = MPG_MD_JOINT_STEREO;
            int m = 3;
            for (; m >= 0; --m) {
                fi.joint_bound = js_bound(m);
                if (bits_for_bound(costs, fi) <= *budget) break;
            }
            h.mode_extension = m < 0 ? 0 : m;
        }
    }
    if (options.vbr_mode == 1) vbr_bitrate(ltmin, scfsi, budget, fi, options, *frame_budget);
}

void main_bit_allocation(const BandValues& ltmin, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                         int* budget, FrameInfo& fi, const EncoderOptions& options,
                         FrameBudget& frame_budget) {
    frame_decisions(ltmin, scfsi, budget, fi, options, &frame_budget);
    a_bit_allocation(ltmin, scfsi, bit_alloc, budget, fi);
}

// --- frame writing -----------------------------------------------------------

void encode_info(const FrameInfo& fi, BitStream& bs) {
    const FrameHeader& h = *fi.header;
    // The fields in order, as one word.
    uint32_t word = 0;
    const auto field = [&word](uint32_t value, int bits) { word = (word << bits) | (value & ((1u << bits) - 1)); };
    field(0xFFF, 12);
    field(static_cast<uint32_t>(h.id), 1);
    field(static_cast<uint32_t>(4 - h.layer), 2);
    field(h.error_protection ? 0 : 1, 1);
    field(static_cast<uint32_t>(h.bitrate_index), 4);
    field(static_cast<uint32_t>(h.sampling_frequency), 2);
    field(static_cast<uint32_t>(h.padding_bit), 1);
    field(static_cast<uint32_t>(h.private_bit), 1);
    field(static_cast<uint32_t>(h.mode), 2);
    field(static_cast<uint32_t>(h.mode_extension), 2);
    field(static_cast<uint32_t>(h.copyright), 1);
    field(static_cast<uint32_t>(h.original), 1);
    field(static_cast<uint32_t>(h.emphasis), 2);
    bs.putbits(word, 32);
}

void encode_CRC(unsigned crc, BitStream& bs) { bs.putbits(crc, 16); }

void encode_bit_alloc(const ChannelBands& bit_alloc, const FrameInfo& fi, BitStream& bs) {
    BitStream::Run out(bs, MAX_CHANNELS * SBLIMIT * 4);
    for (int sb = 0; sb < fi.sblimit; ++sb) {
        const int n = sb < fi.joint_bound ? fi.channels : 1;
        const int bits = fi.nbal(sb);
        if (bits > 0)
            for (int ch = 0; ch < n; ++ch) out.put(bit_alloc[ch][sb] & ((1u << bits) - 1), bits);
    }
}

void encode_scale(const ChannelBands& bit_alloc, const ChannelBands& scfsi, const ScaleIndices& scalar,
                  const FrameInfo& fi, BitStream& bs) {
    BitStream::Run out(bs, MAX_CHANNELS * SBLIMIT * (2 + 3 * 6));
    for (int sb = 0; sb < fi.sblimit; ++sb)
        for (int ch = 0; ch < fi.channels; ++ch)
            if (bit_alloc[ch][sb]) out.put(scfsi[ch][sb] & 3u, 2);
    for (int sb = 0; sb < fi.sblimit; ++sb)
        for (int ch = 0; ch < fi.channels; ++ch) {
            if (!bit_alloc[ch][sb]) continue;
            const uint64_t s0 = sent_index(scalar[ch][0][sb]), s1 = sent_index(scalar[ch][1][sb]),
                           s2 = sent_index(scalar[ch][2][sb]);
            switch (scfsi[ch][sb]) {
                case 0: out.put(s0 << 12 | s1 << 6 | s2, 18); break;
                case 1:
                case 3: out.put(s0 << 6 | s2, 12); break;
                default: out.put(s0, 6); break;
            }
        }
}

namespace {

// One sample at a time, with the report of samples above their scale factor.
void quantize_reporting(const ScaleIndices& scalar, const SubbandSamples& sb_sample,
                        const JointScale& j_scale, const JointSamples& j_sample,
                        const ChannelBands& bit_alloc, QuantizedSamples& subband,
                        const FrameInfo& fi, const Messages& messages) {
    for (int p = 0; p < PARTS; ++p)
        for (int s = 0; s < SCALE_BLOCK; ++s)
            for (int sb = 0; sb < fi.sblimit; ++sb) {
                const bool shared = shared_band(fi, sb);
                const int n = sb < fi.joint_bound ? fi.channels : 1;
                for (int ch = 0; ch < n; ++ch) {
                    if (!bit_alloc[ch][sb]) continue;
                    const double x = shared
                        ? j_sample[p][s][sb] / multiple[sent_index(j_scale[p][sb])]
                        : sb_sample[ch][p][s][sb] / multiple[sent_index(scalar[ch][p][sb])];
                    if (std::fabs(x) > 1.0) messages.notice("Not scaled properly %d %d %d %d\n", ch, p, s, sb);
                    const AllocEntry& e = fi.entry(sb, static_cast<int>(bit_alloc[ch][sb]));
                    const int q = e.quant;
                    double y = x * kA[q] + kB[q];
                    const bool positive = y >= 0.0;
                    if (!positive) y += 1.0;
                    long long code = static_cast<long long>(y * kPdsQuantBits[q]);
                    if (positive) code |= kPdsQuantBits[q];
                    // A sample equal to its scale factor lands one level past the top.
                    code = std::clamp<long long>(code, 0, e.steps - 1);
                    subband[ch][p][s][sb] = static_cast<unsigned>(code);
                }
            }
}

// The quantizer of every lane (channel, subband); lanes that are not
// quantized get A = B = 0, so they compute 0 and are not stored.
struct Quantizers {
    alignas(32) double a[MAX_CHANNELS][SBLIMIT];
    alignas(32) double b[MAX_CHANNELS][SBLIMIT];
    alignas(32) double levels[MAX_CHANNELS][SBLIMIT];  // weight of the top bit
    alignas(32) double scale[MAX_CHANNELS][PARTS][SBLIMIT];
    alignas(16) int top_bit[MAX_CHANNELS][SBLIMIT];
    alignas(16) int top_code[MAX_CHANNELS][SBLIMIT];
    // For triple values, in doubles: the top code, and the radix of a triple:
    // its value is (x * radix + the middle code) * radix + z, x the first code
    // and z the last for codewords side by side (radix 2^bits), the other way
    // round for a grouped codeword (radix steps).
    alignas(32) double top[MAX_CHANNELS][SBLIMIT];
    alignas(32) double radix[MAX_CHANNELS][SBLIMIT];
    alignas(32) long long grouped[MAX_CHANNELS][SBLIMIT];  // all ones where grouped
    alignas(32) long long used[MAX_CHANNELS][SBLIMIT];  // all ones where quantized
};

QUAVREL_INLINE v4i load_int(const int* p) {
    v4i v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Codes of four subbands (lanes sb..sb+3 of channel ch) over the 12 slots of
// part p, as quantize_reporting computes them for samples within their scale
// factor; the slot's samples of these subbands are at in + s * stride. Lanes
// that are not quantized keep what `out` holds. Returns nonzero when a
// quantized sample lies above its scale factor.
QUAVREL_INLINE long long quantize_lanes(const Quantizers& qz, int ch, int p, int sb, const double* in,
                                        std::ptrdiff_t stride, unsigned (*out)[SBLIMIT]) {
    const v4d scale = load(qz.scale[ch][p] + sb), a = load(qz.a[ch] + sb), b = load(qz.b[ch] + sb),
              levels = load(qz.levels[ch] + sb);
    simd::v4l used;
    std::memcpy(&used, qz.used[ch] + sb, sizeof used);
    const v4i used_i = __builtin_convertvector(used, v4i);
    const v4i top_bit = load_int(qz.top_bit[ch] + sb), top = load_int(qz.top_code[ch] + sb);
    simd::v4l above = {0, 0, 0, 0};
    for (int s = 0; s < SCALE_BLOCK; ++s) {
        const v4d v = load(in + s * stride) / scale;
        const v4d mag = (v4d)((simd::v4l)v & 0x7fffffffffffffffLL);
        above |= (mag > 1.0) & used;
        v4d y = v * a + b;
        const simd::v4l positive = y >= 0.0;
        y = positive ? y : y + 1.0;
        v4d level = y * levels;
        // In range for the conversion whatever the sample (the report redoes those).
        level = level < 0.0 ? 0.0 : level;
        level = level > 65536.0 ? 65536.0 : level;
        v4i code = __builtin_convertvector(level, v4i);
        code |= __builtin_convertvector(positive, v4i) & top_bit;
        // A sample equal to its scale factor lands one level past the top.
        code = code > top ? top : code;
        v4i old;
        std::memcpy(&old, out[s] + sb, sizeof old);
        code = used_i ? code : old;
        std::memcpy(out[s] + sb, &code, sizeof code);
    }
    return above[0] | above[1] | above[2] | above[3];
}

#if QUAVREL_AVX2
// 2^52: an integer below it plus it is exact, its bits 2^52's plus it.
constexpr double kTwo52 = 4503599627370496.0;

// x rounded down, for 0 <= x < 2^51, in the AVX2 build: one instruction, as
// asm, since the intrinsic needs a function built for AVX2 and the lanes'
// code is built for either. Clang refuses the 256-bit register outside such
// functions; there x + 2^52 rounds x to an integer instead.
QUAVREL_INLINE v4d floored_avx2(v4d x) {
#if defined(__clang__)
    const v4d r = (x + kTwo52) - kTwo52;
    return r - (v4d)((r > x) & (simd::v4l)splat(1.0));
#else
    v4d r;
    __asm__("vroundpd $9, %1, %0" : "=x"(r) : "x"(x));
    return r;
#endif
}

// The same quantization giving the lanes' triple values instead of codes
// (those of lanes not quantized are not to be used), the codes kept in
// doubles: a code within range is the level rounded down plus the top bit when
// positive (the level is below the top bit's weight then), and no step of a
// value, below 2^48, rounds. Values of samples above their scale factor are
// wrong (the report redoes them). For the AVX2 build only: without it the
// codes and their values made after cost less.
QUAVREL_INLINE long long triple_lanes(const Quantizers& qz, int ch, int p, int sb, const double* in,
                                      std::ptrdiff_t stride, uint64_t (*values)[SBLIMIT]) {
    const v4d scale = load(qz.scale[ch][p] + sb), a = load(qz.a[ch] + sb), b = load(qz.b[ch] + sb),
              levels = load(qz.levels[ch] + sb), top = load(qz.top[ch] + sb), radix = load(qz.radix[ch] + sb);
    simd::v4l used, grouped;
    std::memcpy(&used, qz.used[ch] + sb, sizeof used);
    std::memcpy(&grouped, qz.grouped[ch] + sb, sizeof grouped);
    const v4d bias = splat(kTwo52);
    v4d largest = splat(0.0);
    for (int t = 0; t < SCALE_BLOCK / 3; ++t) {
        v4d codes[3];
        for (int k = 0; k < 3; ++k) {
            const v4d v = load(in + (3 * t + k) * stride) / scale;
            const v4d mag = (v4d)((simd::v4l)v & 0x7fffffffffffffffLL);
            largest = mag > largest ? mag : largest;
            v4d y = v * a + b;
            const simd::v4l positive = y >= 0.0;
            y = positive ? y : y + 1.0;
            v4d level = y * levels;
            level = level > 0.0 ? level : 0.0;  // y + 1 can be just below 0 (A - B exceeds 1 a little)
            const v4d code = floored_avx2(level) + (v4d)(positive & (simd::v4l)levels);
            codes[k] = code > top ? top : code;
        }
        const v4d x = grouped ? codes[2] : codes[0], z = grouped ? codes[0] : codes[2];
        const v4d value = (x * radix + codes[1]) * radix + z + bias;
        const simd::v4l bits = (simd::v4l)value - (simd::v4l)bias;
        std::memcpy(values[t] + sb, &bits, sizeof bits);
    }
    const simd::v4l above = (largest > 1.0) & used;
    return above[0] | above[1] | above[2] | above[3];
}

QUAVREL_TARGET_AVX2 long long triple_lanes_avx2(const Quantizers& qz, int ch, int p, int sb, const double* in,
                                                std::ptrdiff_t stride, uint64_t (*values)[SBLIMIT]) {
    return triple_lanes(qz, ch, p, sb, in, stride, values);
}
#endif

long long quantize_lanes_plain(const Quantizers& qz, int ch, int p, int sb, const double* in,
                               std::ptrdiff_t stride, unsigned (*out)[SBLIMIT]) {
    return quantize_lanes(qz, ch, p, sb, in, stride, out);
}
#if QUAVREL_AVX2
QUAVREL_TARGET_AVX2 long long quantize_lanes_avx2(const Quantizers& qz, int ch, int p, int sb, const double* in,
                                                  std::ptrdiff_t stride, unsigned (*out)[SBLIMIT]) {
    return quantize_lanes(qz, ch, p, sb, in, stride, out);
}
#endif

}  // namespace

void subband_quantization(const ScaleIndices& scalar, const SubbandSamples& sb_sample,
                          const JointScale& j_scale, const JointSamples& j_sample,
                          const ChannelBands& bit_alloc, QuantizedSamples& subband,
                          const FrameInfo& fi, const Messages& messages, TripleValues* values) {
    const int lanes = (fi.sblimit + 3) & ~3;
    const int joint = fi.channels == 2 ? std::min(fi.joint_bound, fi.sblimit) : fi.sblimit;
    // Without AVX2 the values in doubles cost more than the codes and their
    // values made after.
    const bool avx2 = simd::avx2(), as_values = values && avx2;
    Quantizers qz;
    bool quantized[MAX_CHANNELS][SBLIMIT] = {};
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = 0; sb < lanes; ++sb) {
            const bool shared = sb >= joint;
            const bool q = sb < fi.sblimit && (ch == 0 || !shared) && bit_alloc[ch][sb] != 0;
            quantized[ch][sb] = q;
            qz.used[ch][sb] = q ? -1 : 0;
            if (!q) {
                qz.a[ch][sb] = qz.b[ch][sb] = qz.levels[ch][sb] = qz.top[ch][sb] = qz.radix[ch][sb] = 0.0;
                qz.top_bit[ch][sb] = qz.top_code[ch][sb] = 0;
                qz.grouped[ch][sb] = 0;
                for (int p = 0; p < PARTS; ++p) qz.scale[ch][p][sb] = 1.0;
                continue;
            }
            const AllocEntry& e = fi.entry(sb, static_cast<int>(bit_alloc[ch][sb]));
            qz.a[ch][sb] = kA[e.quant];
            qz.b[ch][sb] = kB[e.quant];
            qz.levels[ch][sb] = kPdsQuantBits[e.quant];
            qz.top_bit[ch][sb] = kPdsQuantBits[e.quant];
            qz.top_code[ch][sb] = e.steps - 1;
            qz.top[ch][sb] = e.steps - 1;
            qz.grouped[ch][sb] = e.group == 3 ? 0 : -1;
            qz.radix[ch][sb] = e.group == 3 ? std::ldexp(1.0, e.bits) : e.steps;
            for (int p = 0; p < PARTS; ++p)
                qz.scale[ch][p][sb] = multiple[sent_index(shared ? j_scale[p][sb] : scalar[ch][p][sb])];
        }

    long long above = 0;
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int p = 0; p < PARTS; ++p)
            for (int sb = 0; sb < lanes; sb += 4) {
                bool any = false;
                for (int l = 0; l < 4; ++l) any |= quantized[ch][sb + l];
                if (!any) continue;
                // Bands from the joint bound up carry the mid signal in channel 0;
                // a group that mixes the two, or reaches past sblimit in the mid
                // signal, is copied out.
                const int own = ch == 0 ? joint : fi.sblimit;
                const double* in;
                std::ptrdiff_t stride = SBLIMIT;
                alignas(32) double mixed[SCALE_BLOCK][4];
                if (sb + 4 <= own) {
                    in = sb_sample[ch][p][0] + sb;
                } else if (sb >= own && ch == 0 && sb + 4 <= fi.sblimit) {
                    in = j_sample[p][0] + sb;
                } else {
                    for (int s = 0; s < SCALE_BLOCK; ++s)
                        for (int l = 0; l < 4; ++l) {
                            const int b = sb + l;
                            mixed[s][l] = b < own ? sb_sample[ch][p][s][b]
                                          : ch == 0 && b < fi.sblimit ? j_sample[p][s][b] : 0.0;
                        }
                    in = mixed[0];
                    stride = 4;
                }
                if (as_values) {
#if QUAVREL_AVX2
                    above |= triple_lanes_avx2(qz, ch, p, sb, in, stride, (*values)[ch][p]);
#endif
                } else {
#if QUAVREL_AVX2
                    if (avx2) above |= quantize_lanes_avx2(qz, ch, p, sb, in, stride, subband[ch][p]);
                    else
#endif
                        above |= quantize_lanes_plain(qz, ch, p, sb, in, stride, subband[ch][p]);
                }
            }
    // Rare: samples above their scale factor are reported in the scan order.
    if (above) quantize_reporting(scalar, sb_sample, j_scale, j_sample, bit_alloc, subband, fi, messages);
    if (values && (above || !as_values)) triple_values(subband, bit_alloc, fi, *values);

    if (values) return;
    // A few codes per row: plain stores. (The empty asm hides the row from
    // the compiler, which would otherwise call memset for each of the 72.)
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int p = 0; p < PARTS; ++p)
            for (int s = 0; s < SCALE_BLOCK; ++s) {
                unsigned* row = subband[ch][p][s];
                for (int sb = fi.sblimit; sb < SBLIMIT; ++sb) {
                    __asm__("" : "+r"(row));
                    row[sb] = 0;
                }
            }
}

void triple_values(const QuantizedSamples& subband, const ChannelBands& bit_alloc, const FrameInfo& fi,
                   TripleValues& values) {
    for (int sb = 0; sb < fi.sblimit; ++sb) {
        const int n = sb < fi.joint_bound ? fi.channels : 1;
        for (int ch = 0; ch < n; ++ch) {
            if (!bit_alloc[ch][sb]) continue;
            const AllocEntry& e = fi.entry(sb, static_cast<int>(bit_alloc[ch][sb]));
            const uint64_t steps = static_cast<unsigned>(e.steps);
            for (int p = 0; p < PARTS; ++p)
                for (int t = 0; t < SCALE_BLOCK / 3; ++t) {
                    const uint64_t c0 = subband[ch][p][3 * t][sb], c1 = subband[ch][p][3 * t + 1][sb],
                                   c2 = subband[ch][p][3 * t + 2][sb];
                    values[ch][p][t][sb] = e.group == 3 ? c0 << (2 * e.bits) | c1 << e.bits | c2
                                                        : c0 + steps * (c1 + steps * c2);
                }
        }
    }
}

void write_samples(const TripleValues& values, const ChannelBands& bit_alloc, const FrameInfo& fi,
                   BitStream& bs) {
    // The coded (subband, channel) pairs in writing order, looked up once.
    struct Coded {
        const uint64_t* values;  // values[ch][0][0] + sb
        int count;               // bits of a triple
    };
    // Neighbours whose values fit one put together go as one; an entry that
    // goes alone is paired with an empty one (no bits, value 0).
    static const uint64_t kZero[PARTS * SCALE_BLOCK / 3 * SBLIMIT] = {};
    Coded coded[MAX_CHANNELS * SBLIMIT][2];
    int pairs = 0, half = 0;
    uint64_t bits = 0;
    for (int sb = 0; sb < fi.sblimit; ++sb) {
        const int n = sb < fi.joint_bound ? fi.channels : 1;
        for (int ch = 0; ch < n; ++ch) {
            if (!bit_alloc[ch][sb]) continue;
            const AllocEntry& e = fi.entry(sb, static_cast<int>(bit_alloc[ch][sb]));
            const Coded c{&values[ch][0][0][sb], e.group == 3 ? 3 * e.bits : e.bits};
            bits += static_cast<uint64_t>(c.count);
            if (half == 1 && coded[pairs][0].count + c.count > 56) {
                coded[pairs][1] = Coded{kZero, 0};
                ++pairs;
                half = 0;
            }
            coded[pairs][half] = c;
            if (++half == 2) {
                ++pairs;
                half = 0;
            }
        }
    }
    if (half == 1) {
        coded[pairs][1] = Coded{kZero, 0};
        ++pairs;
    }
    BitStream::Run out(bs, bits * (PARTS * SCALE_BLOCK / 3));
    for (int row = 0; row < PARTS * SCALE_BLOCK / 3 * SBLIMIT; row += SBLIMIT)
        for (int i = 0; i < pairs; ++i) {
            const Coded& c = coded[i][0];
            const Coded& d = coded[i][1];
            out.put(c.values[row] << d.count | d.values[row], c.count + d.count);
        }
}

void sample_encoding(const QuantizedSamples& subband, const ChannelBands& bit_alloc, const FrameInfo& fi,
                     BitStream& bs) {
    TripleValues values;
    triple_values(subband, bit_alloc, fi, values);
    write_samples(values, bit_alloc, fi, bs);
}

}  // namespace quavrel
