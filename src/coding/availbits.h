// Frame length in bits and the padding decision that keeps the average
// frame length equal to the nominal one.
#pragma once

#include "format/common.h"

namespace quavrel {

class FrameBudget {
public:
    // The frame's length in bits (a multiple of 8); sets header.padding_bit
    // when padding applies.
    int available_bits(FrameHeader& header, const EncoderOptions& options);

private:
    double slot_lag_ = 0.0;  // running padding balance in bytes
};

}  // namespace quavrel
