/*
 * Computes the check word bit by bit over the fields that write_header, write_allocation and
 * write_scale_factors send. Order, widths and skipped entries must match those writers, or the
 * word will not fit the frame it protects.
 */
#include "coding/frame_checksum.h"

namespace quavrel {

void crc_update(unsigned data, unsigned length, unsigned* crc) {
    unsigned reg = *crc;
    // The mask starts one place above the field and is shifted before its first use: length 4
    // tests bits 3 to 0.
    for (unsigned mask = 1u << length; mask >>= 1;) {
        const bool carry = (reg & 0x8000u) != 0;
        const bool bit = (data & mask) != 0;
        reg <<= 1;
        if (carry != bit) reg ^= 0x8005u;
    }
    *crc = reg & 0xFFFFu;
}

void frame_checksum(const FrameInfo& fi, const ChannelBands& bit_alloc, const ChannelBands& scfsi,
                    unsigned* crc) {
    const FrameHeader& h = *fi.header;
    unsigned reg = 0xFFFFu;
    crc_update(static_cast<unsigned>(h.bitrate_index), 4, &reg);
    crc_update(static_cast<unsigned>(h.sampling_frequency), 2, &reg);
    crc_update(static_cast<unsigned>(h.padding_bit), 1, &reg);
    crc_update(static_cast<unsigned>(h.private_bit), 1, &reg);
    crc_update(static_cast<unsigned>(h.mode), 2, &reg);
    crc_update(static_cast<unsigned>(h.mode_extension), 2, &reg);
    crc_update(static_cast<unsigned>(h.copyright), 1, &reg);
    crc_update(static_cast<unsigned>(h.original), 1, &reg);
    crc_update(static_cast<unsigned>(h.emphasis), 2, &reg);
    for (int sb = 0; sb < fi.sblimit; ++sb) {
        const int n = sb < fi.joint_bound ? fi.channels : 1;
        for (int ch = 0; ch < n; ++ch)
            crc_update(bit_alloc[ch][sb], static_cast<unsigned>(fi.nbal(sb)), &reg);
    }
    // Selection information stays per channel even in shared subbands, so bit_alloc must be filled
    // in for both channels there.
    for (int sb = 0; sb < fi.sblimit; ++sb)
        for (int ch = 0; ch < fi.channels; ++ch)
            if (bit_alloc[ch][sb]) crc_update(scfsi[ch][sb], 2, &reg);
    *crc = reg;
}

}  // namespace quavrel
