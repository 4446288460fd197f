/*
 * Turns one frame's subband samples into coded bits: block peaks become scale factor indices, a
 * greedy loop hands out the bit budget, and the samples are quantized and written with their side
 * information. transmission_pattern rewrites the indices, so it has to run before quantization,
 * which divides by the rewritten factors. The allocation stage settles fi.joint_bound, the
 * header's mode and bit_alloc; the quantizer and the writers must see those same values. The
 * budget and the writers count the same fields separately, so a change to one needs the matching
 * change in the other.
 */
#include "coding/encode.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "coding/availbits.h"

namespace quavrel {

// Signal-to-noise ratio in dB, indexed by quantizer class plus one; entry 0 stands for a subband
// without bits. Class 0, with its 3 steps, reads snr[1] = 7 dB.
const double snr[18] = {0.00,  7.00,  11.00, 16.00, 20.84, 25.28, 31.59, 37.75, 43.84,
                        49.89, 55.93, 61.96, 67.98, 74.01, 80.03, 86.05, 92.01, 98.01};
// Scale factors sent for each selection code 0..3. encode_scale has to write exactly as many,
// since the allocation charges 6 bits for each.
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

// A shared band sends one allocation and one set of samples for both channels, yet each channel
// keeps its own selection code and scale factors.
inline bool shared_band(const FrameInfo& fi, int sb) { return fi.channels == 2 && sb >= fi.joint_bound; }

// Sample bits of code c for one channel's 36 samples.
inline int sample_cost(const FrameInfo& fi, int sb, int c) {
    // The 36 samples form 12 triplets, each sent as `group` codewords of `bits` bits. Group 1 with
    // 5 bits costs 12 * 1 * 5 = 60 bits; group 3 with 3 bits costs 108. Callers pass c > 0.
    const AllocEntry& e = fi.entry(sb, c);
    return 12 * e.group * e.bits;
}

}  // namespace

// --- scale factors -----------------------------------------------------------

unsigned scale_index(double m) {
    // Binary search that relies on multiple[] descending. From 32 the steps 16, 8, 4, 2, 1 reach
    // indices 1..63, and the last correction below can still give 0.
    int j = 32;
    for (int step = 16; step >= 1; step /= 2) {
        if (m > multiple[j])
            j -= step;
        else
            j += step;
    }
    // The result is the largest index whose factor is not below m, so m divided by the factor
    // stays within 1. A peak above multiple[0] also gets 0, and silence runs to 63.
    if (m > multiple[j]) j -= 1;
    return static_cast<unsigned>(j);
}

void scale_factor_calc(const double (*samples)[PARTS][SCALE_BLOCK][SBLIMIT],
                       unsigned (*indices)[PARTS][SBLIMIT], int channels, int sblimit) {
    for (int ch = 0; ch < channels; ++ch)
        for (int p = 0; p < PARTS; ++p)
            for (int sb = 0; sb < sblimit; ++sb) {
                // The peak magnitude of the block decides the index, so one loud sample sets the
                // scale for all twelve.
                double m = 0.0;
                for (int s = 0; s < SCALE_BLOCK; ++s) m = std::max(m, std::fabs(samples[ch][p][s][sb]));
                indices[ch][p][sb] = scale_index(m);
            }
}

// The smallest index is the largest scale factor, so max_sc holds the loudest of the three parts.
// Subbands from sblimit up get a tiny nonzero value in both channels, even for a mono frame.
void pick_scale(const ScaleIndices& scalar, const FrameInfo& fi, BandValues& max_sc) {
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = 0; sb < fi.sblimit; ++sb)
            max_sc[ch][sb] = multiple[std::min({scalar[ch][0][sb], scalar[ch][1][sb], scalar[ch][2][sb]})];
    for (int sb = fi.sblimit; sb < SBLIMIT; ++sb) max_sc[0][sb] = max_sc[1][sb] = 1E-20;
}

void combine_LR(const SubbandSamples& sb_sample, JointSamples& j_sample, int sblimit) {
    for (int p = 0; p < PARTS; ++p)
        for (int s = 0; s < SCALE_BLOCK; ++s)
            for (int sb = 0; sb < sblimit; ++sb)
                j_sample[p][s][sb] = (sb_sample[0][p][s][sb] + sb_sample[1][p][s][sb]) * 0.5;
}

// Merges the scale factors of neighbouring parts when their indices are close, to save side
// information. The digits of a pattern name the part whose factor each part takes; 4 means the
// smaller index of the first and third. Each merge keeps the smallest index among the parts it
// joins, hence the largest factor, so no sample outgrows its new scale.
void transmission_pattern(ScaleIndices& scalar, ChannelBands& scfsi, const FrameInfo& fi) {
    static const int pattern[5][5] = {{0x123, 0x122, 0x122, 0x133, 0x123},
                                      {0x113, 0x111, 0x111, 0x444, 0x113},
                                      {0x111, 0x111, 0x111, 0x333, 0x113},
                                      {0x222, 0x222, 0x222, 0x333, 0x123},
                                      {0x123, 0x122, 0x122, 0x133, 0x123}};
    // Differences fall into five classes: up to -3, -2..-1, 0, 1..2, and 3 or more. Indices 10,
    // 12, 11 give d1 = -2 and d2 = 1, classes 1 and 3, pattern 0x444: all three become 10 and one
    // factor is sent.
    auto cls = [](int d) { return d <= -3 ? 0 : d < 0 ? 1 : d == 0 ? 2 : d < 3 ? 3 : 4; };
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = 0; sb < fi.sblimit; ++sb) {
            unsigned& s0 = scalar[ch][0][sb];
            unsigned& s1 = scalar[ch][1][sb];
            unsigned& s2 = scalar[ch][2][sb];
            const int d1 = static_cast<int>(s0) - static_cast<int>(s1);
            const int d2 = static_cast<int>(s1) - static_cast<int>(s2);
            switch (pattern[cls(d1)][cls(d2)]) {
                case 0x123: scfsi[ch][sb] = 0; break;
                case 0x122: scfsi[ch][sb] = 3; s2 = s1; break;
                case 0x133: scfsi[ch][sb] = 3; s1 = s2; break;
                case 0x113: scfsi[ch][sb] = 1; s1 = s0; break;
                case 0x111: scfsi[ch][sb] = 2; s1 = s2 = s0; break;
                case 0x222: scfsi[ch][sb] = 2; s0 = s2 = s1; break;
                case 0x333: scfsi[ch][sb] = 2; s0 = s1 = s2; break;
                case 0x444: scfsi[ch][sb] = 2; s0 = std::min(s0, s2); s1 = s2 = s0; break;
            }
        }
}

// --- bit allocation ----------------------------------------------------------

namespace {

// Width of all allocation fields, sent even for subbands without bits; a shared band has a single
// field. encode_bit_alloc writes exactly these.
int fixed_bits(const FrameInfo& fi) {
    int bits = 0;
    for (int sb = 0; sb < fi.sblimit; ++sb) bits += fi.nbal(sb) * (sb < fi.joint_bound ? fi.channels : 1);
    return bits;
}

// Bits for every channel and subband to reach an MNR of at least `target` dB.
int bits_for_target(const BandValues& ltmin, const ChannelBands& scfsi, const FrameInfo& fi,
                    double target) {
    // The fixed part of the frame: 32 header bits, the optional CRC word and the allocation
    // fields.
    int required = 32 + (fi.header->error_protection ? 16 : 0) + fixed_bits(fi);
    for (int sb = 0; sb < fi.sblimit; ++sb) {
        const int n = sb < fi.joint_bound ? fi.channels : 1;
        const int max_code = (1 << fi.nbal(sb)) - 2;
        // Code 0 reads its class directly, giving snr[0] when that class is 0; other codes use the
        // class plus one.
        auto reached = [&](int c) { return c == 0 ? snr[fi.entry(sb, 0).quant] : snr[fi.entry(sb, c).quant + 1]; };
        for (int ch = 0; ch < n; ++ch) {
            int c = 0;
            while (c < max_code && reached(c) - ltmin[ch][sb] < target) ++c;
            // The code found for channel 0 is raised further until channel 1 meets the target too,
            // because both live with the same samples.
            if (shared_band(fi, sb))
                while (c < max_code && reached(c) - ltmin[1][sb] < target) ++c;
            // A subband that meets the target without bits costs nothing beyond its allocation
            // field. One that misses it even at the highest code tried is charged for that code,
            // so the search ends for any target.
            if (c > 0) {
                required += sample_cost(fi, sb, c) + 2 + 6 * sfsPerScfsi[scfsi[ch][sb]];
                if (shared_band(fi, sb)) required += 2 + 6 * sfsPerScfsi[scfsi[1][sb]];
            }
        }
    }
    return required;
}

}  // namespace

int bits_for_nonoise(const BandValues& ltmin, const ChannelBands& scfsi, const FrameInfo& fi) {
    return bits_for_target(ltmin, scfsi, fi, 0.0);
}

int VBR_bits_for_nonoise(const BandValues& ltmin, const ChannelBands& scfsi, const FrameInfo& fi,
                         int level) {
    return bits_for_target(ltmin, scfsi, fi, static_cast<double>(level));
}

// Finds the open entry with the lowest mask-to-noise ratio, the one where noise is most audible.
// State 2 is CLOSED in a_bit_allocation and is skipped. The strict comparison lets the lower
// channel, then the lower subband, win a tie; *min_sb stays -1 when nothing is left.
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

// Greedy allocation: the worst entry is raised by one code as long as the budget allows. On entry
// *budget is the whole frame length in bits, on return the bits left over. If the fixed fields
// alone exceed it, no subband gets bits and *budget comes back negative.
void a_bit_allocation(const BandValues& ltmin, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                      int* budget, FrameInfo& fi) {
    enum : unsigned char { EMPTY = 0, OPEN = 1, CLOSED = 2 };
    const int berr = fi.header->error_protection ? 16 : 0;
    constexpr int banc = 32;
    *budget -= fixed_bits(fi) + berr + banc;
    const int remaining = *budget;

    double mnr[2][SBLIMIT] = {};
    unsigned char state[2][SBLIMIT] = {};
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = 0; sb < fi.sblimit; ++sb) {
            mnr[ch][sb] = snr[0] - ltmin[ch][sb];
            bit_alloc[ch][sb] = 0;
        }
    int sample_bits = 0, scalefactor_bits = 0, selection_bits = 0;

    // Each pass either raises a code or closes an entry, and codes are bounded by the field width,
    // so the loop ends.
    for (;;) {
        int sb, ch;
        maxmnr(mnr, state, fi.sblimit, fi.channels, &sb, &ch);
        if (sb < 0) break;
        const int c = static_cast<int>(bit_alloc[ch][sb]);
        const bool shared = shared_band(fi, sb);
        int smp = sample_cost(fi, sb, c + 1);
        int scf = 0, sel = 0;
        // An open entry pays just the difference to its next code: from 60 to 108 sample bits is
        // 48 more. A first code also pays for 2 selection bits and the scale factors, in a shared
        // band for both channels.
        if (state[ch][sb] == OPEN) {
            smp -= sample_cost(fi, sb, c);
        } else {
            sel = 2;
            scf = 6 * sfsPerScfsi[scfsi[ch][sb]];
            if (shared) {
                sel += 2;
                scf += 6 * sfsPerScfsi[scfsi[1 - ch][sb]];
            }
        }
        // An entry that doesn't fit is closed for good, while cheaper ones elsewhere may still use
        // the remaining bits.
        if (remaining >= sample_bits + scalefactor_bits + selection_bits + smp + scf + sel) {
            bit_alloc[ch][sb] = static_cast<unsigned>(c + 1);
            sample_bits += smp;
            scalefactor_bits += scf;
            selection_bits += sel;
            state[ch][sb] = OPEN;
            mnr[ch][sb] = snr[fi.entry(sb, c + 1).quant + 1] - ltmin[ch][sb];
            // The highest code that fits the allocation field ends the climb; going on would index
            // past the subband's codes.
            if (c + 1 >= (1 << fi.nbal(sb)) - 1) state[ch][sb] = CLOSED;
        } else {
            state[ch][sb] = CLOSED;
        }
        // Both channels carry the same code and state. encode_scale tests bit_alloc per channel,
        // so a code left at 0 here would drop the second channel's scale factors from the stream.
        if (shared) {
            const int oc = 1 - ch;
            bit_alloc[oc][sb] = bit_alloc[ch][sb];
            state[oc][sb] = state[ch][sb];
            mnr[oc][sb] = snr[fi.entry(sb, static_cast<int>(bit_alloc[ch][sb])).quant + 1] - ltmin[oc][sb];
        }
    }
    *budget = remaining - (sample_bits + scalefactor_bits + selection_bits);
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int sb = fi.sblimit; sb < SBLIMIT; ++sb) bit_alloc[ch][sb] = 0;
}

// Picks the lowest bitrate index, from 10 up to `top`, whose budget covers the bits needed for
// options.vbr_level dB. The top index is accepted even when it falls short, and the caller's
// *budget is overwritten. With top at 10 there is a single try.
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
                     const EncoderOptions& options, FrameBudget& frame_budget) {
    FrameHeader& h = *fi.header;
    // Other modes keep the joint_bound that fi came with.
    if (fi.configured_mode == MPG_MD_JOINT_STEREO) {
        h.mode = MPG_MD_STEREO;
        h.mode_extension = 0;
        // Plain stereo is tried first: with the bound at sblimit no subband is shared.
        fi.joint_bound = fi.sblimit;
        if (bits_for_nonoise(ltmin, scfsi, fi) > *budget) {
            h.mode = MPG_MD_JOINT_STEREO;
            int m = 3;
            // Extensions 3 down to 0 lower the bound, so more subbands are shared at each step
            // until the frame fits.
            for (; m >= 0; --m) {
                fi.joint_bound = js_bound(m);
                if (bits_for_nonoise(ltmin, scfsi, fi) <= *budget) break;
            }
            // If no bound fits, m ends at -1; joint_bound is still that of extension 0, and the
            // header has to say the same.
            h.mode_extension = m < 0 ? 0 : m;
        }
    }
    // This comes after the stereo decision because the bits needed depend on joint_bound. The
    // decision itself used the budget passed in.
    if (options.vbr_mode == 1) vbr_bitrate(ltmin, scfsi, budget, fi, options, frame_budget);
}

void main_bit_allocation(const BandValues& ltmin, const ChannelBands& scfsi, ChannelBands& bit_alloc,
                         int* budget, FrameInfo& fi, const EncoderOptions& options,
                         FrameBudget& frame_budget) {
    frame_decisions(ltmin, scfsi, budget, fi, options, frame_budget);
    a_bit_allocation(ltmin, scfsi, bit_alloc, budget, fi);
}

// --- frame writing -----------------------------------------------------------

void encode_info(const FrameInfo& fi, BitStream& bs) {
    const FrameHeader& h = *fi.header;
    // The field widths below add up to the 32 bits that the allocation reserves for the header.
    bs.putbits(0xFFF, 12);
    bs.putbits(static_cast<uint32_t>(h.id), 1);
    // The layer is coded backwards: layer 2 is sent as 4 - 2 = 2.
    bs.putbits(static_cast<uint32_t>(4 - h.layer), 2);
    // The bit is inverted: 0 announces that a CRC word follows.
    bs.put1bit(h.error_protection ? 0 : 1);
    bs.putbits(static_cast<uint32_t>(h.bitrate_index), 4);
    bs.putbits(static_cast<uint32_t>(h.sampling_frequency), 2);
    bs.put1bit(h.padding_bit);
    bs.put1bit(h.private_bit);
    bs.putbits(static_cast<uint32_t>(h.mode), 2);
    bs.putbits(static_cast<uint32_t>(h.mode_extension), 2);
    bs.put1bit(h.copyright);
    bs.put1bit(h.original);
    bs.putbits(static_cast<uint32_t>(h.emphasis), 2);
}

void encode_CRC(unsigned crc, BitStream& bs) { bs.putbits(crc, 16); }

void encode_bit_alloc(const ChannelBands& bit_alloc, const FrameInfo& fi, BitStream& bs) {
    for (int sb = 0; sb < fi.sblimit; ++sb) {
        const int n = sb < fi.joint_bound ? fi.channels : 1;
        for (int ch = 0; ch < n; ++ch) bs.putbits(bit_alloc[ch][sb], fi.nbal(sb));
    }
}

void encode_scale(const ChannelBands& bit_alloc, const ChannelBands& scfsi, const ScaleIndices& scalar,
                  const FrameInfo& fi, BitStream& bs) {
    // All selection codes precede the first scale factor in the stream, hence two separate passes.
    // Subbands without bits send neither.
    for (int sb = 0; sb < fi.sblimit; ++sb)
        for (int ch = 0; ch < fi.channels; ++ch)
            if (bit_alloc[ch][sb]) bs.putbits(scfsi[ch][sb], 2);
    for (int sb = 0; sb < fi.sblimit; ++sb)
        for (int ch = 0; ch < fi.channels; ++ch) {
            if (!bit_alloc[ch][sb]) continue;
            const unsigned* s[3] = {&scalar[ch][0][sb], &scalar[ch][1][sb], &scalar[ch][2][sb]};
            switch (scfsi[ch][sb]) {
                case 0:
                    for (int p = 0; p < 3; ++p) bs.putbits(sent_index(*s[p]), 6);
                    break;
                // Codes 1 and 3 differ in whether the middle part repeats the first or the last,
                // but either way parts 0 and 2 hold the two distinct values.
                case 1:
                case 3:
                    bs.putbits(sent_index(*s[0]), 6);
                    bs.putbits(sent_index(*s[2]), 6);
                    break;
                default:
                    bs.putbits(sent_index(*s[0]), 6);
                    break;
            }
        }
}

void subband_quantization(const ScaleIndices& scalar, const SubbandSamples& sb_sample,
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
                    // Dividing by the capped index matters: the decoder multiplies by the factor
                    // that was sent. Shared samples use the scale of the combined signal instead,
                    // while each channel's own factors are transmitted.
                    const double x = shared
                        ? j_sample[p][s][sb] / multiple[sent_index(j_scale[p][sb])]
                        : sb_sample[ch][p][s][sb] / multiple[sent_index(scalar[ch][p][sb])];
                    // A sample beyond its scale factor is reported but still coded; the clamp
                    // below keeps its codeword in range.
                    if (std::fabs(x) > 1.0) messages.notice("Not scaled properly %d %d %d %d\n", ch, p, s, sb);
                    const AllocEntry& e = fi.entry(sb, static_cast<int>(bit_alloc[ch][sb]));
                    const int q = e.quant;
                    // The result is a two's complement fraction with its top bit inverted. For 3
                    // steps, x = 0 gives y = -0.25, then 0.75, times 2 is 1.5, code 1. x = -1
                    // gives code 0, and x = 1 gives 0.5, code 1 with the top bit 2 set, 3, which
                    // is clamped to 2.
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
    for (int ch = 0; ch < fi.channels; ++ch)
        for (int p = 0; p < PARTS; ++p)
            for (int s = 0; s < SCALE_BLOCK; ++s)
                for (int sb = fi.sblimit; sb < SBLIMIT; ++sb) subband[ch][p][s][sb] = 0;
}

void sample_encoding(const QuantizedSamples& subband, const ChannelBands& bit_alloc, const FrameInfo& fi,
                     BitStream& bs) {
    // Triplets interleave the subbands and channels. The skip for zero allocation matches the
    // quantizer, which leaves those samples unwritten.
    for (int p = 0; p < PARTS; ++p)
        for (int s = 0; s < SCALE_BLOCK; s += 3)
            for (int sb = 0; sb < fi.sblimit; ++sb) {
                const int n = sb < fi.joint_bound ? fi.channels : 1;
                for (int ch = 0; ch < n; ++ch) {
                    if (!bit_alloc[ch][sb]) continue;
                    const AllocEntry& e = fi.entry(sb, static_cast<int>(bit_alloc[ch][sb]));
                    const unsigned t0 = subband[ch][p][s][sb], t1 = subband[ch][p][s + 1][sb],
                                   t2 = subband[ch][p][s + 2][sb];
                    if (e.group == 3) {
                        bs.putbits(t0, e.bits);
                        bs.putbits(t1, e.bits);
                        bs.putbits(t2, e.bits);
                    } else {
                        // Three samples become one number in base `steps`. With 3 steps the
                        // largest is 2 + 3 * 2 + 9 * 2 = 26, which fits 5 bits.
                        const unsigned steps = static_cast<unsigned>(e.steps);
                        bs.putbits(t0 + steps * t1 + steps * steps * t2, e.bits);
                    }
                }
            }
}

}  // namespace quavrel
