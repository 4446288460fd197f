#include "coding/quantize.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "coding/joint_stereo.h"
#include "coding/scale_factors.h"
#include "simd/vectors.h"

namespace quavrel {

namespace {

using simd::load;
using simd::splat;
using simd::v4d;
typedef int v4i __attribute__((vector_size(16)));

// Quantizer coefficients A, B and the weight of a codeword's top bit, by class.
const double kA[17] = {0.75,        0.625,       0.875,       0.5625,      0.9375,     0.96875,
                       0.984375,    0.9921875,   0.99609375,  0.998046875, 0.999023438, 0.999511719,
                       0.999755859, 0.99987793,  0.999938965, 0.999969482, 0.999984741};
const double kB[17] = {-0.25,        -0.375,       -0.125,       -0.4375,     -0.0625,
                       -0.03125,     -0.015625,    -0.0078125,   -0.00390625, -0.001953125,
                       -0.000976563, -0.000488281, -0.000244141, -0.00012207, -0.000061035,
                       -0.000030518, -0.000015259};
const int kTopBitWeight[17] = {2,   4,   4,    8,    8,    16,   32,   64,   128,
                               256, 512, 1024, 2048, 4096, 8192, 16384, 32768};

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
                        ? j_sample[p][s][sb] / scale_factor_values[sent_index(j_scale[p][sb])]
                        : sb_sample[ch][p][s][sb] / scale_factor_values[sent_index(scalar[ch][p][sb])];
                    if (std::fabs(x) > 1.0) messages.notice("Not scaled properly %d %d %d %d\n", ch, p, s, sb);
                    const AllocEntry& e = fi.entry(sb, static_cast<int>(bit_alloc[ch][sb]));
                    const int q = e.quant;
                    double y = x * kA[q] + kB[q];
                    const bool positive = y >= 0.0;
                    if (!positive) y += 1.0;
                    long long code = static_cast<long long>(y * kTopBitWeight[q]);
                    if (positive) code |= kTopBitWeight[q];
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

void quantize_samples(const ScaleIndices& scalar, const SubbandSamples& sb_sample,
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
            qz.levels[ch][sb] = kTopBitWeight[e.quant];
            qz.top_bit[ch][sb] = kTopBitWeight[e.quant];
            qz.top_code[ch][sb] = e.steps - 1;
            qz.top[ch][sb] = e.steps - 1;
            qz.grouped[ch][sb] = e.group == 3 ? 0 : -1;
            qz.radix[ch][sb] = e.group == 3 ? std::ldexp(1.0, e.bits) : e.steps;
            for (int p = 0; p < PARTS; ++p)
                qz.scale[ch][p][sb] = scale_factor_values[sent_index(shared ? j_scale[p][sb] : scalar[ch][p][sb])];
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

}  // namespace quavrel
