#include "input/extended_float.h"

#include <cmath>
#include <cstdint>

namespace quavrel::app {

double extended_to_double(const unsigned char bytes[10]) {
    const int expon = ((bytes[0] & 0x7F) << 8) | bytes[1];
    const uint32_t hi = (uint32_t{bytes[2]} << 24) | (uint32_t{bytes[3]} << 16) |
                        (uint32_t{bytes[4]} << 8) | bytes[5];
    const uint32_t lo = (uint32_t{bytes[6]} << 24) | (uint32_t{bytes[7]} << 16) |
                        (uint32_t{bytes[8]} << 8) | bytes[9];
    double f;
    if (expon == 0 && hi == 0 && lo == 0) {
        f = 0;
    } else if (expon == 0x7FFF) {
        f = HUGE_VAL;
    } else {
        // The two halves are scaled separately so that no integer wider than
        // 32 bits is needed and the low half keeps its weight exactly.
        const int e = expon - 16383;
        f = std::ldexp(static_cast<double>(hi), e - 31);
        f += std::ldexp(static_cast<double>(lo), e - 63);
    }
    return (bytes[0] & 0x80) ? -f : f;
}

}  // namespace quavrel::app
