// The writing of a frame: header, checksum, allocation, selection
// information and scale factors, samples.
#pragma once

#include "bitstream/bit_writer.h"
#include "coding/quantize.h"
#include "format/common.h"

namespace quavrel {

void write_header(const FrameInfo& frame_info, BitWriter& bs);
void write_checksum(unsigned crc, BitWriter& bs);
void write_allocation(const ChannelBands& bit_alloc, const FrameInfo& frame_info, BitWriter& bs);
void write_scale_factors(const ChannelBands& bit_alloc, const ChannelBands& scfsi, const ScaleIndices& scalar,
                         const FrameInfo& frame_info, BitWriter& bs);
// Writes the samples from their triple values.
void write_samples(const TripleValues& values, const ChannelBands& bit_alloc, const FrameInfo& frame_info,
                   BitWriter& bs);
// Writes the samples from their codes.
void write_sample_codes(const QuantizedSamples& subband, const ChannelBands& bit_alloc,
                        const FrameInfo& frame_info, BitWriter& bs);

}  // namespace quavrel
