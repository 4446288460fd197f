// Frame checksum: the CRC register and the bits a frame's CRC covers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "coding/bit_allocation.h"
#include "coding/frame_checksum.h"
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

namespace {

using Bits = std::vector<int>;

// Checks the CRC register against a slow bitwise model, and a frame's checksum against a
// hand-built list of the bits it should cover. Expected fields are appended by push(), highest bit
// first, and reference_crc() reduces the list to a CRC. written_bits() runs the real frame writers
// and unpacks their bytes into the same form, so that checksum and written frame can be compared
// bit for bit. A field appended in another order or width than the writer uses breaks both
// comparisons.
void push(Bits& b, unsigned value, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back((value >> i) & 1);
}

// Bitwise CRC-16, polynomial 0x8005, register 0xFFFF, no reflection, no final xor.
unsigned reference_crc(const Bits& bits) {
    unsigned reg = 0xFFFF;
    for (int bit : bits) {
        // The outgoing bit has to be read before the shift drops it. From 0xFFFF, a data bit 1
        // matches it and leaves 0xFFFE; a data bit 0 differs and gives 0xFFFE ^ 0x8005 = 0x7FFB.
        const unsigned top = (reg >> 15) & 1;
        reg = (reg << 1) & 0xFFFF;
        if (top ^ static_cast<unsigned>(bit)) reg ^= 0x8005;
    }
    return reg;
}

// The frame info keeps a pointer to the header, so the header must outlive it. The tests pass a
// joint_bound of -1 where no subbands are shared.
void load(FrameInfo& fi, FrameHeader& h, int table, int channels, int joint_bound) {
    fi.header = &h;
    qtest::load_alloc_table(fi, table, channels, joint_bound);
}

// The frame's side information as the writer produces it, as a bit list.
Bits written_bits(const FrameInfo& fi, unsigned crc, const ChannelBands& bit_alloc, const ChannelBands& scfsi,
                  const ScaleIndices& scalar) {
    BitWriter bs;
    write_header(fi, bs);
    // Without protection there is no CRC word, and all that follows moves up 16 bits.
    if (fi.header->error_protection) write_checksum(crc, bs);
    write_allocation(bit_alloc, fi, bs);
    write_scale_factors(bit_alloc, scfsi, scalar, fi, bs);
    // Counted before the padding, so that the resize below can cut the padding bits off again.
    const auto n = bs.bits_written();
    bs.pad_to_byte();
    Bits bits;
    for (uint8_t c : bs.bytes()) push(bits, c, 8);
    bits.resize(n);
    return bits;
}

}  // namespace

// A known answer that does not depend on reference_crc(), so a mistake shared by model and code
// would still show.
TEST(Crc, StandardCheckValue) {
    unsigned reg = 0xFFFF;
    for (char c : std::string("123456789")) crc_update(static_cast<unsigned char>(c), 8, &reg);
    EXPECT_EQ(reg, 0xAEE7u);
}

TEST(Crc, UpdateTakesOnlyTheLowBitsAndSplitsFreely) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        Bits bits;
        unsigned whole = 0xFFFF, split = 0xFFFF;
        for (int i = 0; i < 20; ++i) {
            // Lengths run from 1 to 16, while the value keeps all its random upper bits.
            const unsigned len = 1 + rng() % 16;
            const unsigned value = rng();  // bits above len must be ignored
            push(bits, value, static_cast<int>(len));
            crc_update(value, len, &whole);
            // Feeding the same field one bit at a time, highest first, must leave the same
            // register as the single call.
            for (int b = static_cast<int>(len) - 1; b >= 0; --b) crc_update((value >> b) & 1, 1, &split);
        }
        ASSERT_EQ(whole, reference_crc(bits));
        ASSERT_EQ(split, whole);
        ASSERT_LE(whole, 0xFFFFu);
    }
}

// A small hand-made frame: header bits 16..31, the allocation fields (one per
// shared subband), then scfsi of allocated (channel, subband) pairs only.
TEST(Crc, CoversHeaderTailAllocationAndScfsiOfAllocatedBands) {
    struct Case {
        const char* what;
        int channels;
        int mode, mode_extension, joint_bound;
    };
    // With bound 8, subbands 0 to 7 have two allocation fields and 8 to 11 have one; -1 means no
    // shared subbands.
    for (const Case& c : {Case{"joint stereo, bound 8", 2, 1, 1, 8}, Case{"one channel", 1, 3, 0, -1},
                          Case{"stereo", 2, 0, 0, -1}}) {
        FrameHeader h;
        h.layer = 2;
        h.error_protection = 1;
        h.bitrate_index = 10;
        h.sampling_frequency = 1;
        h.padding_bit = 1;
        h.mode = c.mode;
        h.mode_extension = c.mode_extension;
        h.copyright = 1;
        h.original = 0;
        h.emphasis = 3;
        FrameInfo fi;
        load(fi, h, 3, c.channels, c.joint_bound);  // sblimit 12: nbal 4, 4, then 3
        ASSERT_EQ(fi.sblimit, 12);
        ChannelBands bit_alloc = {}, scfsi = {};
        ScaleIndices scalar = {};
        // 15 needs the four-bit field of subband 0; from subband 2 on the codes stay within 7 to
        // fit three bits. The zeros mark subbands without scfsi.
        const unsigned alloc_codes[2][12] = {{3, 0, 7, 1, 0, 2, 0, 5, 7, 0, 3, 1}, {15, 1, 0, 6, 0, 2, 0, 4, 2, 6, 0, 5}};
        for (int ch = 0; ch < 2; ++ch)
            for (int sb = 0; sb < 12; ++sb) {
                // Shared subbands carry one code for both channels.
                bit_alloc[ch][sb] = sb >= fi.joint_bound ? alloc_codes[0][sb] : alloc_codes[ch][sb];
                // The two channels' values always differ by 2 modulo 4, so swapped channels change
                // the bits.
                scfsi[ch][sb] = static_cast<unsigned>((sb + 2 * ch + 1) % 4);
                for (int p = 0; p < 3; ++p) scalar[ch][p][sb] = static_cast<unsigned>(10 + sb + p);
            }
        // Unallocated subbands' scfsi must not count: make them loud.
        scfsi[0][1] = scfsi[0][4] = scfsi[1][4] = scfsi[0][9] = scfsi[1][9] = 3;

        // The sixteen header bits in order; the fourth push is a bit the test leaves unset.
        Bits expected;
        push(expected, 10, 4);
        push(expected, 1, 2);
        push(expected, 1, 1);
        push(expected, 0, 1);
        push(expected, static_cast<unsigned>(c.mode), 2);
        push(expected, static_cast<unsigned>(c.mode_extension), 2);
        push(expected, 1, 1);
        push(expected, 0, 1);
        push(expected, 3, 2);
        const int bound = c.joint_bound < 0 ? 12 : c.joint_bound;
        for (int sb = 0; sb < 12; ++sb) {
            const int nbal = sb < 2 ? 4 : 3;
            // For bound 8 this gives 16 bits for subbands 0 and 1, 36 for 2 to 7 and 12 for 8 to
            // 11, 64 in all.
            for (int ch = 0; ch < (sb < bound ? c.channels : 1); ++ch) push(expected, bit_alloc[ch][sb], nbal);
        }
        // Shared subbands have one allocation field but still an scfsi per channel.
        for (int sb = 0; sb < 12; ++sb)
            for (int ch = 0; ch < c.channels; ++ch)
                if (bit_alloc[ch][sb]) push(expected, scfsi[ch][sb], 2);

        // An arbitrary start value: frame_checksum has to set the register itself, not continue
        // from what it is given.
        unsigned crc = 0x1234;
        frame_checksum(fi, bit_alloc, scfsi, &crc);
        EXPECT_EQ(crc, reference_crc(expected)) << c.what;

        // The same bits stand in the written frame: header bits 16..31, and
        // everything after the CRC word up to the scale factors.
        const Bits frame = written_bits(fi, crc, bit_alloc, scfsi, scalar);
        // Guards the slices below. 48 is the 32-bit header plus the CRC word, and 16 of the
        // expected bits lie inside the header.
        ASSERT_GE(frame.size(), 48 + expected.size() - 16) << c.what;
        Bits covered(frame.begin() + 16, frame.begin() + 32);
        covered.insert(covered.end(), frame.begin() + 48, frame.begin() + 48 + (expected.size() - 16));
        EXPECT_EQ(covered, expected) << c.what;
        Bits word(frame.begin() + 32, frame.begin() + 48);
        Bits crc_bits;
        push(crc_bits, crc, 16);
        EXPECT_EQ(word, crc_bits) << c.what;
    }
}

TEST(Crc, FrameWithoutAllocationCoversHeaderAndZeroFieldsOnly) {
    FrameHeader h;
    h.layer = 2;
    h.error_protection = 1;
    h.bitrate_index = 3;
    h.mode = 2;
    FrameInfo fi;
    load(fi, h, 1, 2, -1);
    ChannelBands bit_alloc = {}, scfsi = {};
    // Nonzero on purpose: with every allocation code 0, none of these may enter the CRC.
    for (auto& row : scfsi)
        for (auto& v : row) v = 1;
    Bits expected;
    push(expected, 3, 4);
    // Sampling frequency, padding and the bit after it, all left at zero; the six zeros after the
    // mode are the rest of the header.
    push(expected, 0, 4);
    push(expected, 2, 2);
    push(expected, 0, 6);
    // Both channels' fields are zero, so one push of double width stands for the two.
    for (int sb = 0; sb < fi.sblimit; ++sb) push(expected, 0, 2 * fi.nbal(sb));
    unsigned crc = 0;
    frame_checksum(fi, bit_alloc, scfsi, &crc);
    EXPECT_EQ(crc, reference_crc(expected));
}
