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

// The same groups as runs of parts, by scfsi: group g holds the parts
// first[g] .. first[g + 1] - 1.
struct ScaleGroupParts {
    int count;
    int first[PARTS + 1];
};
inline constexpr ScaleGroupParts kScaleGroupParts[4] = {{3, {0, 1, 2, 3}}, {2, {0, 2, 3, 3}}, {1, {0, 3, 3, 3}},
                                                        {2, {0, 1, 3, 3}}};
// The first part of each part's group, by scfsi.
inline constexpr int kGroupFirstPart[4][PARTS] = {{0, 1, 2}, {0, 0, 2}, {0, 0, 0}, {0, 1, 1}};

static_assert([] {
    for (int scfsi = 0; scfsi < 4; ++scfsi) {
        const ScaleGroupParts& groups = kScaleGroupParts[scfsi];
        if (groups.count != kScaleGroups[scfsi][PARTS - 1] + 1 || groups.first[groups.count] != PARTS) return false;
        for (int g = 0; g < groups.count; ++g)
            for (int p = groups.first[g]; p < groups.first[g + 1]; ++p)
                if (kScaleGroups[scfsi][p] != g || kGroupFirstPart[scfsi][p] != groups.first[g]) return false;
    }
    return true;
}());

}  // namespace quavrel
