// The scale-factor check of DAB streams: one CRC-8 per group of subbands
// over the scale factors a frame transmits, which a receiver uses to find
// (and hide) damaged scale factors. A frame carries the check of the frame
// after it, just before its last two bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quavrel {

constexpr int SCF_CRC_MAX_BYTES = 4;

// Bytes of the check for a stream: 4, or 2 at the MPEG-1 rates below 56 kbps
// for one channel and below 112 kbps for two.
int scf_crc_bytes(int mpeg1, int kbps, int channels);

// The CRC-8 (x^8 + x^4 + x^3 + x^2 + 1, register from 0, most significant
// bit first) of `bits` bits of `value` fed into `crc`.
uint8_t scf_crc_update(uint8_t crc, unsigned value, int bits);

// The check of one coded frame, from its bytes as transmitted: crc[g] for
// the groups g < `count` (subbands 0-3, 4-7, 8-15, 16-31). `nbal` gives the
// allocation field's width per subband below `sblimit`; `bound` is the first
// subband coded jointly (sblimit when none). False when the frame is too
// short for its side information.
bool scf_crc_of_frame(const uint8_t* frame, size_t size, const int* nbal, int sblimit, int channels, int bound,
                      int count, uint8_t crc[SCF_CRC_MAX_BYTES]);

}  // namespace quavrel
