#include "coding/scale_factors.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "simd/vectors.h"

namespace quavrel {

const int scale_factors_sent[4] = {3, 2, 1, 2};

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
        low_ = bucket(scale_factor_values[MAX_SCALE_INDEX]) - 1;
        const int high = bucket(scale_factor_values[0]) + 1;
        for (int b = low_; b <= high; ++b) {
            Entry& e = entries_[b - low_];
            e.above = 0;
            e.held = 0;  // no positive pattern is at most 0
            for (int j = 0; j < SCALE_RANGE; ++j) {
                if (bucket(scale_factor_values[j]) > b) ++e.above;
                if (bucket(scale_factor_values[j]) == b) e.held = bits(scale_factor_values[j]);
            }
        }
        entries_[0].held = bits(scale_factor_values[SCALE_RANGE - 1]);
        top_ = high - low_;
    }
    // The largest j with m <= scale_factor_values[j], 0 when m exceeds them all (m >= 0).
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

void scale_factor_indices(const double (*samples)[PARTS][SCALE_BLOCK][SBLIMIT],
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

void largest_scale_factors(const ScaleIndices& scalar, const FrameInfo& fi, BandValues& max_sc) {
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = 0; sb < fi.sblimit; ++sb)
            max_sc[ch][sb] = scale_factor_values[std::min({scalar[ch][0][sb], scalar[ch][1][sb], scalar[ch][2][sb]})];
    for (int sb = fi.sblimit; sb < SBLIMIT; ++sb) max_sc[0][sb] = max_sc[1][sb] = 1E-20;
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

// Helpers of pattern_lanes are always inlined, never lambdas: a call that
// is not inlined (as in a build without optimisation) would pass the vectors
// across the AVX2 boundary in another convention than the callee expects.

// 0 for d <= -3, 1 for -2..-1, 2 for 0, 3 for 1..2, 4 for d >= 3 (a true comparison is -1).
QUAVREL_INLINE v8i difference_class(v8i d) { return -((d > -3) + (d >= 0) + (d > 0) + (d >= 3)); }

// The part each digit of a pattern names: 1 to 3 the parts, else the smaller of the first and last.
QUAVREL_INLINE v8i pick_part(v8i digit, v8i s0, v8i s1, v8i s2, v8i smaller) {
    return digit == 1 ? s0 : digit == 2 ? s1 : digit == 3 ? s2 : smaller;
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
    for (int sb = 0; sb < sblimit; sb += 8) {
        const v8i s0 = load8(scalar[0] + sb), s1 = load8(scalar[1] + sb), s2 = load8(scalar[2] + sb);
        const v8i c1 = difference_class(s0 - s1), c2 = difference_class(s1 - s2);
        v8i e = permute(rows[0], c2);
        for (int r = 1; r < 5; ++r) e = c1 == r ? permute(rows[r], c2) : e;
        const v8i smaller = s0 < s2 ? s0 : s2;
        const v8i in = lane + sb < sblimit;
        const v8i t0 = pick_part((e >> 8) & 15, s0, s1, s2, smaller), t1 = pick_part((e >> 4) & 15, s0, s1, s2, smaller),
                  t2 = pick_part(e & 15, s0, s1, s2, smaller);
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

void select_scale_factors(ScaleIndices& scalar, ChannelBands& scfsi, const FrameInfo& fi) {
    for (int ch = 0; ch < fi.channels; ++ch) {
#if QUAVREL_AVX2
        if (simd::avx2()) pattern_lanes_avx2(scalar[ch], scfsi[ch], fi.sblimit);
        else
#endif
            pattern_plain(scalar[ch], scfsi[ch], fi.sblimit);
    }
}

}  // namespace quavrel
