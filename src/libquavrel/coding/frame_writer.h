// The writing of a frame: header, checksum, allocation, selection
// information and scale factors, samples.
#pragma once

#include "bitstream/bit_writer.h"
#include "coding/quantize.h"
#include "format/common.h"

namespace quavrel {

void encode_info(const FrameInfo& frame_info, BitStream& bs);
void encode_CRC(unsigned crc, BitStream& bs);
void encode_bit_alloc(const ChannelBands& bit_alloc, const FrameInfo& frame_info, BitStream& bs);
void encode_scale(const ChannelBands& bit_alloc, const ChannelBands& scfsi, const ScaleIndices& scalar,
                  const FrameInfo& frame_info, BitStream& bs);
// Writes the samples from their triple values.
void write_samples(const TripleValues& values, const ChannelBands& bit_alloc, const FrameInfo& frame_info,
                   BitStream& bs);
// Writes the samples from their codes.
void sample_encoding(const QuantizedSamples& subband, const ChannelBands& bit_alloc,
                     const FrameInfo& frame_info, BitStream& bs);

}  // namespace quavrel
