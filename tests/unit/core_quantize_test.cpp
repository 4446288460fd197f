// Quantization of the samples and the writing of a frame: header, CRC word,
// allocation fields, scfsi, scale factors and sample codewords.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bitstream/bit_writer.h"
#include "coding/bit_allocation.h"
#include "coding/frame_writer.h"
#include "coding/joint_stereo.h"
#include "coding/quantize.h"
#include "coding/scale_factors.h"
#include "decisions/plain_decisions.h"
#include "decisions/vbr_bitrate.h"
#include "format/allocation_table.h"
#include "format/frame_header.h"
#include "support.h"

using namespace quavrel;
using qtest::contents;
using qtest::Heap;

namespace {

// Indexed by quantizer class 0 to 16: the number of levels of that class. All the counts are odd,
// so (steps - 1) / 2 is an exact middle level: class 3 has 9 levels, codes 0 to 8, with 4 in the
// middle.
constexpr int kSteps[17] = {3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};

// A header and frame description that belong together. The description points at the header inside
// the same object, so a copy of a TestStream would still refer to the header of the one it was
// copied from. Tests may change h after construction and the writer sees the change.
struct TestStream {
    FrameHeader h;
    FrameInfo fi;
    TestStream(int table, int channels, int joint_bound = -1) {
        h.layer = 2;
        fi.header = &h;
        qtest::load_alloc_table(fi, table, channels, joint_bound);
    }
    // The first allocation code of subband sb that selects quantizer class q, or 0.
    unsigned code_of_class(int sb, int q) const {
        // The search starts at 1 because code 0 means that the subband sends no samples. That also
        // frees 0 to stand for "class not found", which quantize() turns into a test failure. With
        // nbal 4 the codes tried are 1 to 15.
        for (int c = 1; c < (1 << fi.nbal(sb)); ++c)
            if (fi.entry(sb, c).quant == q) return static_cast<unsigned>(c);
        return 0;
    }
};

// Working arrays of one frame, zeroed.
struct Frame {
    Heap<SubbandSamples> sb_sample;
    Heap<JointSamples> j_sample;
    Heap<QuantizedSamples> subband;
    ScaleIndices scalar = {};
    JointScale j_scale = {};
    ChannelBands bit_alloc = {};
    ChannelBands scfsi = {};
};

// Codes of normalised values x[0..35] in subband sb with class q (scale factor 1.0).
std::vector<unsigned> quantize(TestStream& s, int sb, int q, const std::vector<double>& x, std::string* out = nullptr) {
    Frame f;
    const unsigned code = s.code_of_class(sb, q);
    EXPECT_NE(code, 0u) << "class " << q;
    f.bit_alloc[0][sb] = code;
    // A scale factor of 1.0 leaves the values unchanged by the normalisation, so callers can
    // reason directly about x in [-1, 1].
    for (int p = 0; p < 3; ++p) f.scalar[0][p][sb] = 3;  // scale_factor_values[3] == 1.0
    // Values fill the 12 slots of part 0 first, then part 1, then part 2: x[13] lands in part 1,
    // slot 1. The codes are read back below with the same mapping.
    for (size_t i = 0; i < x.size(); ++i) (*f.sb_sample)[0][i / 12][i % 12][sb] = x[i];
    qtest::CapturedMessages msgs;
    quantize_samples(f.scalar, *f.sb_sample, f.j_scale, *f.j_sample, f.bit_alloc, *f.subband, s.fi, msgs.messages);
    // Only the notices are handed back; a caller that also has to rule out warnings calls
    // quantize_samples itself.
    if (out) *out = msgs.notices;
    std::vector<unsigned> codes;
    for (size_t i = 0; i < x.size(); ++i) codes.push_back((*f.subband)[0][i / 12][i % 12][sb]);
    return codes;
}

// Sampled classes: every class, in a table and subband where it occurs.
struct ClassSite {
    int table, sb, q;
};
std::vector<ClassSite> all_classes() {
    std::vector<ClassSite> v;
    for (int q = 0; q <= 16; ++q) {
        // alloc_1 subband 3 (list B) has 0..13 and 16; alloc_2 subband 0 (list E) has 14, 15.
        v.push_back(q == 14 || q == 15 ? ClassSite{2, 0, q} : ClassSite{1, 3, q});
    }
    return v;
}

using Bits = std::string;  // '0' / '1'

// Appends the low n bits of v, most significant first, which is the order the expected streams are
// built in: push(b, 5, 4) adds "0101". Bits of v above n are dropped, and n = 0 adds nothing.
void push(Bits& b, unsigned v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back((v >> i) & 1 ? '1' : '0');
}

// Writes the whole frame as the frame loop does and returns its bits.
Bits write_frame(TestStream& s, Frame& f, unsigned crc) {
    BitWriter bs;
    write_header(s.fi, bs);
    // The checksum word is present only when error_protection is set, so the fields after the
    // header move by 16 bits between the two cases.
    if (s.h.error_protection) write_checksum(crc, bs);
    write_allocation(f.bit_alloc, s.fi, bs);
    write_scale_factors(f.bit_alloc, f.scfsi, f.scalar, s.fi, bs);
    write_sample_codes(*f.subband, f.bit_alloc, s.fi, bs);
    // The length is taken before padding, so that the filler bits can be cut off again at the end.
    // A frame of 33 bits is padded to (33 + 7) / 8 = 5 bytes, and the result is resized from 40
    // back to 33 characters.
    const size_t n = bs.bits_written();
    bs.pad_to_byte();
    const std::string bytes(bs.bytes().begin(), bs.bytes().end());
    Bits bits;
    for (char c : bytes) push(bits, static_cast<unsigned char>(c), 8);
    EXPECT_EQ(bytes.size(), (n + 7) / 8);
    bits.resize(n);
    return bits;
}

}  // namespace

TEST(Quantization, ReferenceLevelsForEveryClass) {
    for (const ClassSite& site : all_classes()) {
        TestStream s(site.table, 1);
        const int steps = kSteps[site.q];
        std::string msgs;
        // +1.0 is the critical input: the cell formula floor((x + 1) * steps / 2) would give
        // steps, one past the top level. For class 0 the five inputs must give 1, 0, 2, 2, 1.
        // Negative zero is included because it has to land on the same middle level as 0.0.
        const std::vector<unsigned> codes = quantize(s, site.sb, site.q, {0.0, -1.0, 1.0, std::nextafter(1.0, 0.0), -0.0}, &msgs);
        EXPECT_EQ(codes[0], static_cast<unsigned>((steps - 1) / 2)) << "class " << site.q << ": 0 is the middle level";
        EXPECT_EQ(codes[1], 0u) << "class " << site.q << ": -1.0";
        EXPECT_EQ(codes[2], static_cast<unsigned>(steps - 1)) << "class " << site.q << ": +1.0 is the top level";
        EXPECT_EQ(codes[3], static_cast<unsigned>(steps - 1)) << "class " << site.q;
        EXPECT_EQ(codes[4], static_cast<unsigned>((steps - 1) / 2)) << "class " << site.q;
        EXPECT_EQ(msgs, "") << "class " << site.q;
    }
}

// The quantizer splits [-1, 1] into `steps` equal cells: code = floor((x + 1) * steps / 2).
TEST(Quantization, UniformCellsAwayFromTheirEdges) {
    // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    for (const ClassSite& site : all_classes()) {
        TestStream s(site.table, 1);
        const double steps = kSteps[site.q];
        std::vector<double> x;
        // Draws until all 36 slots are filled, skipping values too close to a cell edge, about 0.2
        // percent of them. For class 0 and v = -0.5, cell is 0.5 * 3 / 2 = 0.75; that is 0.25 away
        // from the nearest edge, so v is kept and its code is 0.
        while (x.size() < 36) {
            const double v = d(rng);
            const double cell = (v + 1) * steps / 2;
            // The stored coefficients of the large classes are rounded to nine places.
            if (std::fabs(cell - std::round(cell)) > 1e-3) x.push_back(v);
        }
        const std::vector<unsigned> codes = quantize(s, site.sb, site.q, x);
        for (size_t i = 0; i < x.size(); ++i)
            EXPECT_EQ(codes[i], static_cast<unsigned>(std::floor((x[i] + 1) * steps / 2))) << "class " << site.q << " x " << x[i];
    }
}

// A sample equal to its scale factor normalises to exactly 1.0 and must stay in range.
TEST(Quantization, SampleEqualToItsScaleFactorGivesTheTopLevel) {
    TestStream s(1, 1);
    // Index 63 is left out, as it stands for silence and is not sent. 0 and 62 are the two ends of
    // the indices that are.
    for (int index : {0, 1, 3, 17, 40, 62}) {
        for (int q : {0, 1, 3, 2, 4, 10, 16}) {
            Frame f;
            const int sb = 3;
            f.bit_alloc[0][sb] = s.code_of_class(sb, q);
            // Alternating signs put both ends of the range in each part: after normalisation even
            // slots hold 1.0 and odd slots -1.0. With class 3 the expected codes are therefore 8
            // and 0 in turn.
            for (int p = 0; p < 3; ++p)
                for (int i = 0; i < 12; ++i) (*f.sb_sample)[0][p][i][sb] = (i % 2 ? -1 : 1) * scale_factor_values[index];
            // The index comes from the samples themselves here, as it does for real input. All of
            // them have the magnitude of one table value, so the peak must map back to exactly
            // that index; otherwise the division below would not give 1.0.
            scale_factor_indices(*f.sb_sample, f.scalar, 1, s.fi.sblimit);
            ASSERT_EQ(f.scalar[0][0][sb], static_cast<unsigned>(index));
            qtest::CapturedMessages msgs;
            quantize_samples(f.scalar, *f.sb_sample, f.j_scale, *f.j_sample, f.bit_alloc, *f.subband, s.fi, msgs.messages);
            EXPECT_EQ(msgs.notices + msgs.warnings, "") << index << " " << q;
            for (int p = 0; p < 3; ++p)
                for (int i = 0; i < 12; ++i)
                    ASSERT_EQ((*f.subband)[0][p][i][sb], i % 2 ? 0u : static_cast<unsigned>(kSteps[q] - 1)) << index << " " << q;
        }
    }
}

TEST(Quantization, SamplesAboveTheScaleFactorAreReported) {
    TestStream s(1, 1);
    std::string msgs;
    // Class 4 has 15 levels and the scale factor is 1.0, so 1.5 is out of range. It sits in
    // channel 0, part 0, slot 1, subband 3, which are the four numbers in the message.
    const std::vector<unsigned> codes = quantize(s, 3, 4, {0.5, 1.5}, &msgs);
    EXPECT_EQ(msgs, "Not scaled properly 0 0 1 3\n");
    // Only the range is checked: an oversized sample must still give a code that exists, 0 to 14,
    // and no particular one is promised.
    EXPECT_LE(codes[1], 14u);
}

// A silent part gets index 63 for the analysis but is sent and quantized with 62.
TEST(Quantization, SilentPartIsSentWithIndex62AndCodedMidLevel) {
    TestStream s(2, 1);
    Frame f;
    const int sb = 2;
    f.bit_alloc[0][sb] = 3;  // alloc_2 subband 2: class 3, 9 steps grouped in 10 bits
    ASSERT_EQ(s.fi.entry(sb, 3).quant, 3);
    // Part 0 is left at zero on purpose; only parts 1 and 2 get a signal.
    for (int i = 0; i < 12; ++i) {
        (*f.sb_sample)[0][1][i][sb] = 0.3 * std::sin(i + 1.0);
        (*f.sb_sample)[0][2][i][sb] = -0.2 * std::cos(i + 1.0);
    }
    // The steps depend on each other: the indices come from the samples, the selection rewrites
    // those indices in place, and both the quantizer and the writer then read the rewritten ones.
    scale_factor_indices(*f.sb_sample, f.scalar, 1, s.fi.sblimit);
    ASSERT_EQ(f.scalar[0][0][sb], 63u);
    select_scale_factors(f.scalar, f.scfsi, s.fi);
    ASSERT_EQ(f.scfsi[0][sb], 3u);  // (63, x, x): two scale factors, the first silent
    qtest::CapturedMessages msgs;
    quantize_samples(f.scalar, *f.sb_sample, f.j_scale, *f.j_sample, f.bit_alloc, *f.subband, s.fi, msgs.messages);
    EXPECT_EQ(msgs.notices + msgs.warnings, "");
    // 4 is the middle of the 9 levels, (9 - 1) / 2, so a silent part decodes to zero.
    for (int i = 0; i < 12; ++i) EXPECT_EQ((*f.subband)[0][0][i][sb], 4u) << i;

    const Bits bits = write_frame(s, f, 0);
    // Header 32, allocation 4 + 4 + 6 x 3, scfsi 2, then the scale factors.
    const size_t scf = 32 + 8 + 18 + 2;
    // Stops the test here if the frame is too short, since substr throws when its start lies
    // beyond the end of the string.
    ASSERT_GE(bits.size(), scf + 12);
    EXPECT_EQ(bits.substr(scf, 6), "111110");  // 62, not 63
    Bits second;
    // The second index sent belongs to parts 1 and 2 together. It is read after the selection, so
    // this is the merged value and not the one first measured.
    push(second, f.scalar[0][2][sb], 6);
    EXPECT_EQ(bits.substr(scf + 6, 6), second);
}

TEST(Quantization, AllSilentSubbandAndJointMonoUse62) {
    // Table 1 with two channels and the bound at 4: subband 2 has separate channels, subband 6
    // shares one signal.
    TestStream s(1, 2, 4);
    Frame f;
    f.bit_alloc[0][2] = f.bit_alloc[1][2] = 1;  // silent, own channels
    f.bit_alloc[0][6] = f.bit_alloc[1][6] = 3;  // shared, silent mono signal, 7 steps
    scale_factor_indices(*f.sb_sample, f.scalar, 2, s.fi.sblimit);
    // The joint samples are zero and no index is computed for them in this test, so the silent
    // index is set by hand.
    for (int p = 0; p < 3; ++p) f.j_scale[p][6] = 63;
    select_scale_factors(f.scalar, f.scfsi, s.fi);
    qtest::CapturedMessages msgs;
    quantize_samples(f.scalar, *f.sb_sample, f.j_scale, *f.j_sample, f.bit_alloc, *f.subband, s.fi, msgs.messages);
    EXPECT_EQ(msgs.notices + msgs.warnings, "");
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 12; ++i) {
            // Silence must give the middle level in both kinds of band: 1 out of 3 levels, and 3
            // out of 7. In the shared band only channel 0 holds codes.
            EXPECT_EQ((*f.subband)[0][p][i][2], 1u);
            EXPECT_EQ((*f.subband)[1][p][i][2], 1u);
            EXPECT_EQ((*f.subband)[0][p][i][6], 3u);  // 7 steps
        }
    const Bits bits = write_frame(s, f, 0);
    // Every scale factor written is 62: scfsi 2 for all four (channel, subband) pairs.
    size_t pos = 32;
    // Skips the allocation fields: below the bound each channel has its own, from the bound on one
    // field serves both.
    for (int sb = 0; sb < s.fi.sblimit; ++sb) pos += s.fi.nbal(sb) * (sb < 4 ? 2 : 1);
    // The order is subband 2 for channels 0 and 1, then subband 6 for channels 0 and 1. A shared
    // subband still sends scfsi and scale factors for each channel, though it sends one allocation
    // and one set of samples.
    EXPECT_EQ(bits.substr(pos, 8), "10101010");
    // scfsi 2 sends one index for all three parts, so the four pairs take 4 x 6 = 24 bits, each
    // 111110.
    EXPECT_EQ(bits.substr(pos + 8, 24), "111110111110111110111110");
}

TEST(Quantization, JointBandsUseTheMonoSignalAndItsScale) {
    TestStream s(1, 2, 4);
    Frame f;
    const int sb = 5;  // above the bound
    f.bit_alloc[0][sb] = f.bit_alloc[1][sb] = s.code_of_class(sb, 4);
    for (int p = 0; p < 3; ++p) {
        f.j_scale[p][sb] = 3;
        // Index 0 is a scale factor of 2.0, so using it would show: the first sample, -0.99, would
        // be halved and coded as floor(0.505 * 7.5) = 3 and not as 0.
        f.scalar[0][p][sb] = f.scalar[1][p][sb] = 0;  // must not be used
        for (int i = 0; i < 12; ++i) {
            (*f.j_sample)[p][i][sb] = -0.99 + (p * 12 + i) * 0.055;  // clear of cell edges
            (*f.sb_sample)[0][p][i][sb] = (*f.sb_sample)[1][p][i][sb] = 0.0;
        }
    }
    // 999 lies outside the 15 levels, so any write to channel 1 of this band would be noticed.
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 12; ++i) (*f.subband)[1][p][i][sb] = 999;
    qtest::CapturedMessages msgs;
    quantize_samples(f.scalar, *f.sb_sample, f.j_scale, *f.j_sample, f.bit_alloc, *f.subband, s.fi, msgs.messages);
    for (int p = 0; p < 3; ++p)
        for (int i = 0; i < 12; ++i) {
            const double x = (*f.j_sample)[p][i][sb];
            // The samples climb by 0.055, or 0.4125 of a cell, from -0.99 to 0.935. They start at
            // code 0, floor(0.075), and end at code 14, floor(14.5125), so the whole range is
            // crossed.
            const unsigned expected = static_cast<unsigned>(std::floor((x + 1) * 15 / 2));
            EXPECT_EQ((*f.subband)[0][p][i][sb], expected) << p << " " << i;
            EXPECT_EQ((*f.subband)[1][p][i][sb], 999u) << "channel 1 of a shared band is not filled";
        }
}

TEST(Quantization, UnusedSubbandsAboveSblimitAreZeroed) {
    TestStream s(2, 2);
    // All allocations are zero, so there is nothing to quantize. What remains visible is the
    // clearing: table 2 has 8 subbands in use, and the marker 7 must survive below that limit and
    // be gone from there on.
    Frame f;
    for (int ch = 0; ch < 2; ++ch)
        for (int p = 0; p < 3; ++p)
            for (int i = 0; i < 12; ++i)
                for (int sb = 0; sb < 32; ++sb) (*f.subband)[ch][p][i][sb] = 7;
    qtest::CapturedMessages msgs;
    quantize_samples(f.scalar, *f.sb_sample, f.j_scale, *f.j_sample, f.bit_alloc, *f.subband, s.fi, msgs.messages);
    // One slot of one part is looked at for each channel and subband.
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < 32; ++sb) EXPECT_EQ((*f.subband)[ch][1][5][sb], sb < 8 ? 7u : 0u) << ch << " " << sb;
}

TEST(SampleCodes, GroupedCodewords) {
    struct Case {
        int table, sb, q;
        unsigned t[3];
        unsigned word;
        int bits;
    };
    // The three codes form one number in base n, the first code being the lowest digit: with n =
    // 3, {2, 0, 1} gives 2 + 0 * 3 + 1 * 9 = 11. The largest words are n * n * n - 1, which is 26,
    // 124 and 728, and they need 5, 7 and 10 bits.
    const Case cases[] = {
        {1, 3, 0, {2, 0, 1}, 11, 5},
        {1, 3, 0, {2, 2, 2}, 26, 5},
        {1, 3, 1, {4, 4, 4}, 124, 7},
        {1, 3, 1, {1, 2, 3}, 1 + 10 + 75, 7},
        {1, 3, 3, {8, 8, 8}, 728, 10},
        {1, 3, 3, {0, 5, 7}, 45 + 567, 10},
    };
    for (const Case& c : cases) {
        TestStream s(c.table, 1);
        Frame f;
        f.bit_alloc[0][c.sb] = s.code_of_class(c.sb, c.q);
        // Guards the case table: group 1 marks an entry that packs three codes into one word,
        // while group 3 writes three separate words.
        ASSERT_EQ(s.fi.entry(c.sb, static_cast<int>(f.bit_alloc[0][c.sb])).group, 1);
        // Repeats the same triplet throughout the frame, so the output is one codeword 12 times: 3
        // parts of 4 triplets each.
        for (int p = 0; p < 3; ++p)
            for (int i = 0; i < 12; ++i) (*f.subband)[0][p][i][c.sb] = c.t[i % 3];
        BitWriter bs;
        write_sample_codes(*f.subband, f.bit_alloc, s.fi, bs);
        EXPECT_EQ(bs.bits_written(), 12u * c.bits) << c.word;
        bs.pad_to_byte();
        Bits bits;
        for (uint8_t ch : bs.bytes()) push(bits, ch, 8);
        Bits expected;
        for (int k = 0; k < 12; ++k) push(expected, c.word, c.bits);
        EXPECT_EQ(bits.substr(0, expected.size()), expected) << c.word;
    }
}

// Whole frames of random allocations (every code, up to 16-bit codewords),
// codes and bounds, written after an unaligned start: the codewords in their
// order, one at a time, grouped ones as one word.
TEST(FrameWriting, SampleCodewordsMatchOneAtATimeOnRandomFrames) {
    std::mt19937 rng(99);
    struct Config {
        int table, channels, joint_bound;
    };
    for (const Config& cfg : {Config{0, 2, -1}, Config{1, 2, 8}, Config{1, 1, -1}, Config{2, 2, 4}, Config{3, 2, -1},
                              Config{4, 2, 16}, Config{0, 2, 12}})
        for (int trial = 0; trial < 20; ++trial) {
            TestStream s(cfg.table, cfg.channels, cfg.joint_bound);
            Frame f;
            for (int ch = 0; ch < cfg.channels; ++ch)
                for (int sb = 0; sb < s.fi.sblimit; ++sb) {
                    const int top = (1 << s.fi.nbal(sb)) - 1;
                    // In each fourth trial all bands take the highest code, which brings in the
                    // widest codewords. The other trials draw from 0 to top, and 0 leaves a band
                    // without samples. Channel 1 gets its own allocation even in shared bands,
                    // where it has to be ignored.
                    f.bit_alloc[ch][sb] = trial % 4 == 0 ? static_cast<unsigned>(top) : rng() % (top + 1u);
                    // An entry without levels has steps 0; the test on steps below avoids a
                    // remainder by zero.
                    const int steps = s.fi.entry(sb, static_cast<int>(f.bit_alloc[ch][sb])).steps;
                    for (int p = 0; p < 3; ++p)
                        for (int i = 0; i < 12; ++i)
                            (*f.subband)[ch][p][i][sb] = steps > 0 ? rng() % static_cast<unsigned>(steps) : 0;
                }
            // 0 to 7 zero bits put in front make the codewords start at any position within a
            // byte.
            const int lead = static_cast<int>(rng() % 8);
            BitWriter bs;
            bs.put_bits(0, lead);
            write_sample_codes(*f.subband, f.bit_alloc, s.fi, bs);
            Bits expected(static_cast<size_t>(lead), '0');
            // The stream runs through parts, then triplets of slots, then subbands, then channels,
            // so the two channels of a subband are interleaved. From the joint bound on only
            // channel 0 is written.
            for (int p = 0; p < 3; ++p)
                for (int i = 0; i < 12; i += 3)
                    for (int sb = 0; sb < s.fi.sblimit; ++sb)
                        for (int ch = 0; ch < (sb < s.fi.joint_bound ? cfg.channels : 1); ++ch) {
                            if (!f.bit_alloc[ch][sb]) continue;
                            const AllocEntry& e = s.fi.entry(sb, static_cast<int>(f.bit_alloc[ch][sb]));
                            const unsigned* t[3] = {&(*f.subband)[ch][p][i][sb], &(*f.subband)[ch][p][i + 1][sb],
                                                    &(*f.subband)[ch][p][i + 2][sb]};
                            if (e.group == 3) {
                                for (const unsigned* c : t) push(expected, *c, e.bits);
                            } else {
                                const unsigned n = static_cast<unsigned>(e.steps);
                                push(expected, *t[0] + n * *t[1] + n * n * *t[2], e.bits);
                            }
                        }
            // The length is compared before padding, when bits_written still counts the codewords
            // alone.
            ASSERT_EQ(bs.bits_written(), expected.size()) << "table " << cfg.table << " trial " << trial;
            bs.pad_to_byte();
            Bits bits;
            for (uint8_t b : bs.bytes()) push(bits, b, 8);
            // The written bits now include the padding, so the expected string is filled with
            // zeros to the same length; this also checks that the padding bits are zero.
            expected.resize(bits.size(), '0');
            ASSERT_EQ(bits, expected) << "table " << cfg.table << " trial " << trial;
        }
}

TEST(FrameWriting, HeaderFields) {
    TestStream s(1, 2);
    // A reference to the header that the frame description points at, so each change below reaches
    // write_header.
    FrameHeader& h = s.h;
    h.id = 1;
    h.error_protection = 0;
    h.bitrate_index = 10;
    h.sampling_frequency = 2;
    h.padding_bit = 1;
    h.private_bit = 0;
    h.mode = 1;
    h.mode_extension = 2;
    h.copyright = 1;
    h.original = 0;
    h.emphasis = 3;
    Frame f;
    Bits expected;
    push(expected, 0xFFF, 12);
    push(expected, 1, 1);
    push(expected, 2, 2);   // Layer II
    // The bit is the inverse of the field: error_protection 0 is written as 1.
    push(expected, 1, 1);   // no CRC
    push(expected, 10, 4);
    push(expected, 2, 2);
    push(expected, 1, 1);
    push(expected, 0, 1);
    push(expected, 1, 2);
    push(expected, 2, 2);
    push(expected, 1, 1);
    push(expected, 0, 1);
    push(expected, 3, 2);
    EXPECT_EQ(write_frame(s, f, 0).substr(0, 32), expected);
    h.error_protection = 1;
    h.id = 0;
    // Characters 0 to 11 are the sync word, 12 is id, 13 and 14 are the layer and 15 is the
    // inverted protection bit. Only these two differ from the first header.
    expected[12] = '0';
    expected[15] = '0';
    Bits with_crc = expected;
    // The checksum word follows the header directly, at bits 32 to 47.
    push(with_crc, 0xBEEF, 16);
    EXPECT_EQ(write_frame(s, f, 0xBEEF).substr(0, 48), with_crc);
}

// A small joint-stereo frame assembled independently from the frame syntax.
TEST(FrameWriting, JointStereoFrameOrderAndLengths) {
    for (int crc : {0, 1}) {
        TestStream s(2, 2, 4);  // alloc_2: sblimit 8; nbal 4, 4, 3 x 6; bound 4
        s.h.error_protection = crc;
        s.h.mode = 1;
        s.h.mode_extension = 0;
        s.h.bitrate_index = 4;
        Frame f;
        // (ch, sb) codes: two own subbands, two shared ones.
        const unsigned codes[2][8] = {{2, 0, 1, 3, 2, 0, 4, 0}, {5, 3, 0, 1, 2, 0, 4, 0}};
        // Above the bound, columns 4 to 7, the allocation codes are the same for both channels
        // because one field is sent for the two. The scfsi values differ there, since each channel
        // sends its own.
        const unsigned scfsi[2][8] = {{0, 1, 2, 3, 1, 0, 3, 2}, {3, 2, 1, 0, 2, 0, 0, 1}};
        std::mt19937 rng(8);
        for (int ch = 0; ch < 2; ++ch)
            for (int sb = 0; sb < 8; ++sb) {
                f.bit_alloc[ch][sb] = codes[ch][sb];
                f.scfsi[ch][sb] = scfsi[ch][sb];
                // Gives 0 to 62, so the replacement of 63 by 62 in the writer plays no part here.
                // The three parts are not merged to suit scfsi, which makes it visible which
                // part's index is written.
                for (int p = 0; p < 3; ++p) f.scalar[ch][p][sb] = rng() % 63;
                for (int p = 0; p < 3; ++p)
                    for (int i = 0; i < 12; ++i) {
                        const AllocEntry& e = s.fi.entry(sb, static_cast<int>(codes[ch][sb]));
                        (*f.subband)[ch][p][i][sb] = e.steps ? rng() % static_cast<unsigned>(e.steps) : 0;
                    }
            }

        Bits expected = write_frame(s, f, 0x1234).substr(0, 32);  // header checked above
        if (crc) push(expected, 0x1234, 16);
        for (int sb = 0; sb < 8; ++sb)
            for (int ch = 0; ch < (sb < 4 ? 2 : 1); ++ch) push(expected, codes[ch][sb], sb < 2 ? 4 : 3);
        // Runs over both channels in all subbands, shared ones included, and skips those with no
        // allocation.
        for (int sb = 0; sb < 8; ++sb)
            for (int ch = 0; ch < 2; ++ch)
                if (codes[ch][sb]) push(expected, scfsi[ch][sb], 2);
        for (int sb = 0; sb < 8; ++sb)
            for (int ch = 0; ch < 2; ++ch) {
                if (!codes[ch][sb]) continue;
                const unsigned* sc[3] = {&f.scalar[ch][0][sb], &f.scalar[ch][1][sb], &f.scalar[ch][2][sb]};
                // scfsi 0 sends all three indices, 1 and 3 send those of parts 0 and 2, and 2
                // sends part 0 alone: 18, 12, 12 and 6 bits.
                switch (scfsi[ch][sb]) {
                    case 0: push(expected, *sc[0], 6); push(expected, *sc[1], 6); push(expected, *sc[2], 6); break;
                    case 1: case 3: push(expected, *sc[0], 6); push(expected, *sc[2], 6); break;
                    case 2: push(expected, *sc[0], 6); break;
                }
            }
        for (int p = 0; p < 3; ++p)
            for (int t = 0; t < 12; t += 3)
                for (int sb = 0; sb < 8; ++sb)
                    for (int ch = 0; ch < (sb < 4 ? 2 : 1); ++ch) {
                        if (!codes[ch][sb]) continue;
                        const AllocEntry& e = s.fi.entry(sb, static_cast<int>(codes[ch][sb]));
                        const unsigned a = (*f.subband)[ch][p][t][sb], b = (*f.subband)[ch][p][t + 1][sb],
                                       c = (*f.subband)[ch][p][t + 2][sb];
                        // Grouped entries give one word in base steps, the others three words in
                        // slot order.
                        if (e.group == 1) {
                            push(expected, a + e.steps * b + e.steps * e.steps * c, e.bits);
                        } else {
                            push(expected, a, e.bits);
                            push(expected, b, e.bits);
                            push(expected, c, e.bits);
                        }
                    }
        const Bits got = write_frame(s, f, 0x1234);
        EXPECT_EQ(got.size(), expected.size()) << "crc " << crc;
        EXPECT_EQ(got, expected) << "crc " << crc;
    }
}
