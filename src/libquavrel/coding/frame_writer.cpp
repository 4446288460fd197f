/*
 * Serializes one decided frame into the bit stream. write_frame runs the steps in stream order:
 * the checksum is computed first, then header, check word, allocation, selection information and
 * scale factors go out, and the samples are quantized into triple values and packed. Zero bits
 * complete the frame. Each writer skips subbands without an allocation, so all of them must see
 * the same bit_alloc and FrameInfo.
 */
#include "coding/frame_writer.h"

#include <cstdint>

#include "coding/frame_checksum.h"
#include "coding/scale_factors.h"
#include "decisions/decider.h"
#include "stream_encoder.h"

namespace quavrel {

void write_header(const FrameInfo& fi, BitWriter& bs) {
    const FrameHeader& h = *fi.header;
    // The fields in order, as one word.
    uint32_t word = 0;
    // The mask keeps an oversized value from spilling into the fields already placed above it.
    const auto field = [&word](uint32_t value, int bits) { word = (word << bits) | (value & ((1u << bits) - 1)); };
    field(0xFFF, 12);
    field(static_cast<uint32_t>(h.id), 1);
    // The layer is sent counting down: layer 2 gives 4 - 2 = 2, binary 10.
    field(static_cast<uint32_t>(4 - h.layer), 2);
    // Inverted on purpose: a 0 bit announces that a check word follows the header.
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
    bs.put_bits(word, 32);
}

void write_checksum(unsigned crc, BitWriter& bs) { bs.put_bits(crc, 16); }

void write_allocation(const ChannelBands& bit_alloc, const FrameInfo& fi, BitWriter& bs) {
    BitWriter::Run out(bs, MAX_CHANNELS * SBLIMIT * 4);
    for (int sb = 0; sb < fi.sblimit; ++sb) {
        // From the joint bound up both channels share one allocation, sent once from channel 0.
        const int n = sb < fi.joint_bound ? fi.channels : 1;
        const int bits = fi.nbal(sb);
        if (bits > 0)
            for (int ch = 0; ch < n; ++ch) out.put(bit_alloc[ch][sb] & ((1u << bits) - 1), bits);
    }
}

void write_scale_factors(const ChannelBands& bit_alloc, const ChannelBands& scfsi, const ScaleIndices& scalar,
                         const FrameInfo& fi, BitWriter& bs) {
    // Upper bound per entry: 2 selection bits and three 6-bit indices.
    BitWriter::Run out(bs, MAX_CHANNELS * SBLIMIT * (2 + 3 * 6));
    // All selection information precedes the first scale factor, hence two separate passes.
    for (int sb = 0; sb < fi.sblimit; ++sb)
        for (int ch = 0; ch < fi.channels; ++ch)
            if (bit_alloc[ch][sb]) out.put(scfsi[ch][sb] & 3u, 2);
    for (int sb = 0; sb < fi.sblimit; ++sb)
        for (int ch = 0; ch < fi.channels; ++ch) {
            if (!bit_alloc[ch][sb]) continue;
            const uint64_t s0 = sent_index(scalar[ch][0][sb]), s1 = sent_index(scalar[ch][1][sb]),
                           s2 = sent_index(scalar[ch][2][sb]);
            // The pattern says which parts' indices are sent: 0 all three, 1 and 3 the first and
            // last, 2 only the first. An omitted index must already equal the one it shares, since
            // the quantizer divides by the index of each part.
            switch (scfsi[ch][sb]) {
                case 0: out.put(s0 << 12 | s1 << 6 | s2, 18); break;
                case 1:
                case 3: out.put(s0 << 6 | s2, 12); break;
                default: out.put(s0, 6); break;
            }
        }
}

void write_samples(const TripleValues& values, const ChannelBands& bit_alloc, const FrameInfo& fi,
                   BitWriter& bs) {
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
            // Ungrouped triples are three codewords, so 16-bit codes take 48 bits; a grouped
            // triple is a single codeword of e.bits.
            const Coded c{&values[ch][0][0][sb], e.group == 3 ? 3 * e.bits : e.bits};
            bits += static_cast<uint64_t>(c.count);
            // One put takes at most 56 bits here. Triples of 48 and 7 bits go together as 55; two
            // of 30 would need 60, so the first is closed alone and the second opens the next
            // pair.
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
    // An odd entry left over must be closed too, or the loop below would not write it.
    if (half == 1) {
        coded[pairs][1] = Coded{kZero, 0};
        ++pairs;
    }
    BitWriter::Run out(bs, bits * (PARTS * SCALE_BLOCK / 3));
    // Rows of all parts lie one after another, SBLIMIT apart, so one index walks every triple of
    // the frame; kZero is large enough for the same index.
    for (int row = 0; row < PARTS * SCALE_BLOCK / 3 * SBLIMIT; row += SBLIMIT)
        for (int i = 0; i < pairs; ++i) {
            const Coded& c = coded[i][0];
            const Coded& d = coded[i][1];
            // The first entry goes above the second, so each value must fit its own count or it
            // would corrupt its neighbour.
            out.put(c.values[row] << d.count | d.values[row], c.count + d.count);
        }
}

// The local values are set only for allocated entries, which are the only ones write_samples
// reads.
void write_sample_codes(const QuantizedSamples& subband, const ChannelBands& bit_alloc, const FrameInfo& fi,
                        BitWriter& bs) {
    TripleValues values;
    triple_values(subband, bit_alloc, fi, values);
    write_samples(values, bit_alloc, fi, bs);
}

void write_frame(const FrameAnalysis& a, const FrameDecision& d, const FrameInfo& fi, int ancillary_bits,
                 CodingScratch& scratch, const Messages& messages) {
    BitWriter& bs = scratch.bs;
    const uint64_t start = bs.bits_written();
    unsigned crc = 0;
    // Computed before anything is written, because the check word precedes the allocation and
    // selection fields it covers. The header bit comes from fi.header and this test from d.header,
    // so both must agree.
    if (d.header.error_protection) frame_checksum(fi, d.bit_alloc, a.scfsi, &crc);
    write_header(fi, bs);
    if (d.header.error_protection) write_checksum(crc, bs);
    write_allocation(d.bit_alloc, fi, bs);
    write_scale_factors(d.bit_alloc, a.scfsi, a.scf, fi, bs);
    // Passing scratch.values asks for packed triples directly; scratch.codes is then only working
    // space.
    quantize_samples(a.scf, a.sb_sample, a.j_scf, a.j_sample, d.bit_alloc, scratch.codes, fi, messages,
                     &scratch.values);
    write_samples(scratch.values, d.bit_alloc, fi, bs);
    // The rest of the frame is zero bits, then the bytes reserved for the
    // ancillary data, which are filled as the frame is handed out.
    const int fill = d.budget + ancillary_bits;
    // Zeros go out in pieces of at most 56 bits: a fill of 130 takes 56, 56 and 18. A fill of zero
    // or less writes nothing.
    if (fill > 0) {
        BitWriter::Run zeros(bs, static_cast<uint64_t>(fill));
        for (int left = fill; left > 0; left -= 56) zeros.put(0, left < 56 ? left : 56);
    }

    const uint64_t frame_bits = bs.bits_written() - start;
    // Measured from this frame's start: 3345 bits would be reported as 418 slots plus 1, then
    // padded.
    if (frame_bits % 8 != 0) {
        messages.warning("Sent %ld bits = %ld slots plus %ld\n", static_cast<long>(frame_bits),
                         static_cast<long>(frame_bits / 8), static_cast<long>(frame_bits % 8));
        bs.pad_to_byte();
    }
}

}  // namespace quavrel
