// What the decoder rebuilds of a subband, as the -x scale factor choices
// weigh it.
#pragma once

#include <algorithm>
#include <cmath>

#include "format/frame_header.h"

namespace quavrel {

// A normalised sample as the decoder rebuilds it from `steps` levels (the
// quantizer picks the nearest level; beyond the scale factor it clips).
inline double dequantized(double x, double steps) {
    x = std::clamp(x, -1.0, 1.0);
    const double level = std::min(steps - 1.0, std::floor((x + 1.0) * steps / 2.0));
    return (2.0 * level - steps + 1.0) / steps;
}

// Parts that share one transmitted scale factor, by scfsi: part -> group.
inline constexpr int kScaleGroups[4][PARTS] = {{0, 1, 2}, {0, 0, 1}, {0, 0, 0}, {0, 1, 1}};

}  // namespace quavrel
