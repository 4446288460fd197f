// Frame length in bits and the padding decision that keeps the average
// frame length equal to the nominal one.
#pragma once

#include "format/frame_header.h"

namespace quavrel {

class FrameBudget {
public:
    // `reserved_bits` at the end of every frame are not the coding's
    // (ancillary data).
    explicit FrameBudget(int reserved_bits = 0) : reserved_bits_(reserved_bits) {}

    // The frame's length in bits (a multiple of 8) less the reserved bits;
    // sets header.padding_bit when padding applies.
    int next_frame_bits(FrameHeader& header, const EncoderOptions& options);

private:
    double slot_lag_ = 0.0;  // running padding balance in bytes
    int reserved_bits_ = 0;
};

}  // namespace quavrel
