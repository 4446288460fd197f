// What the files of model 1 share beyond its steps: the dB-sum table and its
// four-lane form, the level array with margins, and the forms of the steps
// that work in the model's own buffers.
#pragma once

#include <cstring>

#include "analysis/model1/steps.h"
#include "simd/vectors.h"

namespace quavrel::detail {

using simd::v4d;
using simd::v4l;

constexpr int kDbTableSize = 1000;
// 10 log10 of the line energies is shifted by this much; 2^30 in the
// subband sums stands for the same shift.
constexpr double kLevelOffset = 90.309;
constexpr double kSubbandScale = 1073741824.0;

// dbtable[i] = 10 log10(1 + 10^(-i/100)): what the power sum of two levels i/10 dB
// apart adds to the larger one. Built before main, so add_db needs no guard.
struct DbTable {
    double v[kDbTableSize];
    DbTable();
};
extern const DbTable kDbTable;

inline void empty_line(SpectrumLine& l) {
    l.level_db = FLOOR_DB;
    l.label = NOT_COMPONENT;
    l.link = UNLISTED;
}

// Room on either side of the levels for the neighbourhood loads of the
// tonal test, which lines below 0 or above 511 never pass.
constexpr int kMargin = 16;
struct LineLevels {
    double v[kMargin + LINES + kMargin];
    LineLevels() {
        for (double& x : v) x = FLOOR_DB;
    }
    double* at() { return v + kMargin; }
};

typedef int v4i __attribute__((vector_size(16)));

// add_db lane by lane.
QUAVREL_INLINE v4d add_db_lanes(v4d a, v4d b) {
    const v4d d = 10.0 * (a - b);
    // Within +-991 the truncation of d is that of d clamped to +-990; the
    // lanes outside take a or b below.
    // |trunc(d)| is trunc(|d|), and trunc(d) >= 0 exactly when d > -1.
    v4d dc = (v4d)((v4l)d & 0x7fffffffffffffffLL);
    dc = dc <= 990.0 ? dc : simd::splat(990.0);  // in range whatever the input (NaN too)
    const v4i idx = __builtin_convertvector(dc, v4i);
    const double* t = kDbTable.v;
    const v4d step = {t[idx[0]], t[idx[1]], t[idx[2]], t[idx[3]]};
    v4d r = (d > -1.0 ? a : b) + step;
    r = d >= 991.0 ? a : r;
    r = d <= -991.0 ? b : r;
    return r;
}

// line_spectrum of the model's FIFO into its own level array (`level`, the
// levels of the lines beside the spectrum, which tonal_lines takes).
void line_spectrum_levels(const Sample* ring, int ring_size, int start, Spectrum& power, double* level,
                          double* sb_level, float* line_energy);

// tonal_components with `level` the levels of the lines on entry, kept equal to
// the spectrum's as they change. The maxima that do not become components
// keep their lines' labels and links (on entry: not components, unlisted).
int tonal_lines(Spectrum& power, double* level);

}  // namespace quavrel::detail
