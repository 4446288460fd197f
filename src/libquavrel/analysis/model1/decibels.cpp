#include "analysis/model1/internal.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quavrel::detail {

DbTable::DbTable() {
    for (int i = 0; i < kDbTableSize; ++i) v[i] = 10.0 * std::log10(1.0 + std::pow(10.0, 0.01 * i)) - 0.1 * i;
}

const DbTable kDbTable;

double add_db(double a, double b) {
    const double d = 10.0 * (a - b);
    // trunc(d) > 990 exactly when d >= 991; testing first keeps the
    // conversion in range for any finite levels.
    if (d >= 991.0) return a;
    if (d <= -991.0) return b;
    // e = trunc(d); e >= 0 ? a + table[e] : b + table[-e]. Which level is the
    // larger is as good as random, so a is chosen by a mask (e >= 0 exactly
    // when d > -1) rather than a branch, and |e| is the truncation of |d|.
    const int idx = static_cast<int>(std::fabs(d));
#if defined(__SSE2__)
    const __m128d pick_a = _mm_cmpgt_sd(_mm_set_sd(d), _mm_set_sd(-1.0));
    const __m128d base = _mm_or_pd(_mm_and_pd(pick_a, _mm_set_sd(a)), _mm_andnot_pd(pick_a, _mm_set_sd(b)));
    return _mm_cvtsd_f64(_mm_add_sd(base, _mm_set_sd(kDbTable.v[idx])));
#else
    return (d > -1.0 ? a : b) + kDbTable.v[idx];
#endif
}

}  // namespace quavrel::detail
