// The 16-bit error check of a protected frame (polynomial 0x8005, start 0xFFFF).
#pragma once

#include "format/frame_header.h"

namespace quavrel {

// Feeds the low `length` bits of `data`, most significant first.
void crc_update(unsigned data, unsigned length, unsigned* crc);

// CRC over header bits 16..31, the allocation fields and the scfsi fields.
void frame_checksum(const FrameInfo& frame_info, const ChannelBands& bit_alloc, const ChannelBands& scfsi,
                    unsigned* crc);

}  // namespace quavrel
