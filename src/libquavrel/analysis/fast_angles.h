// Model 2's angles four lanes at a time, with the C library's results.
//
// Its phases and unpredictabilities end as floats, computed from the
// library's atan2, cos and sin in double. Here those functions are replaced by
// fast approximations whose distance from the library's results is bounded
// (for cos and sin measured on every float argument they can take); a lane
// keeps its float only when every value within that bound, carried through
// the rest of the computation, rounds to the same float, and otherwise the
// library computes it. So the floats are the library's, bit for bit.
#pragma once

namespace quavrel {

// phase[i] = float(atan2(-a[i], b[i]) + 0.7853981) for i < n, the
// library's bits, where energy[i] is at least `floor`; 0 elsewhere.
void line_phases(const float* a, const float* b, const float* energy, float floor, float* phase, int n);

// out[i] = float(exp(x[i])) for i < n, the library's floats, the same way:
// a series far past a float's precision, checked against its bound.
void float_exps(const double* x, float* out, int n);

// The approximations, for the tests: the four-lane build in use, choosing it
// (only where it runs), and the approximations themselves lane by lane.
bool angle_lanes_active();
bool set_angle_lanes(bool on);
// (The library's functions where the processor lacks AVX2 and FMA.)
void approx_sin_cos(const double* x, double* s, double* c, int n);  // |x| <= kAngleRange
double approx_atan2(double y, double x);
double approx_exp(double x);  // |x| <= kExpRange

// Arguments the cos and sin approximations take (beyond, the library), and
// the bound on their distance from the library's values there.
constexpr double kAngleRange = 16.0;
constexpr double kSinCosBound = 1e-15;
// The bound assumed for atan2, far above what it shows on random arguments.
constexpr double kAtan2Bound = 1e-12;
// exp: its arguments, and its relative bound, as far above its distance
// from the library on every argument model 2 can give it.
constexpr double kExpRange = 700.0;
constexpr double kExpBound = 1e-13;

}  // namespace quavrel
