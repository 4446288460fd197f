// Conversion of the 80-bit IEEE 754 extended values that AIFF files use for
// their sampling rate.
#pragma once

namespace quavrel::app {

// Big-endian 80-bit extended value (sign, 15-bit exponent biased by 16383,
// 64-bit significand with explicit integer bit) to double. Exponent and
// significand all zero give 0; exponent 0x7FFF (infinities and NaNs) gives
// infinity with the value's sign. Denormals underflow to 0.
double extended_to_double(const unsigned char bytes[10]);

}  // namespace quavrel::app
