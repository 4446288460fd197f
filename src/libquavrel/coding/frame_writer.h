// The writing of a frame: header, checksum, allocation, selection
// information and scale factors, samples, and the zero bits that fill it.
#pragma once

#include "bitstream/bit_writer.h"
#include "coding/bit_allocation.h"
#include "coding/quantize.h"
#include "format/frame_header.h"

namespace quavrel {

struct FrameAnalysis;
struct FrameDecision;

// Scratch of the coding stage.
struct CodingScratch {
    QuantizedSamples codes;  // quantized sample codes
    TripleValues values;     // what their triples send
    BitWriter bs;
    AllocationMemo memo;
};

// Writes the frame of `a` as decided in `d` (its view `fi`) to scratch.bs:
// the bits its allocation leaves zero, then `ancillary_bits` zero bits that
// the ancillary data fills as the frame is handed out; a frame that would
// end within a byte is warned of and completed.
void write_frame(const FrameAnalysis& a, const FrameDecision& d, const FrameInfo& fi, int ancillary_bits,
                 CodingScratch& scratch, const Messages& messages);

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
