// log10 and log of many values at once, equal bit for bit to the C library's.
#pragma once

namespace quavrel {

// out[i] = std::log10(in[i]) for i < n, the same bits. Where the processor
// has AVX2 and FMA, and the C library gives those bits on a sample of inputs
// (its own fused build of the same algorithm), four lanes at a time.
void log10_exact(const double* in, double* out, int n);
// The same for std::log (the algorithm inside log10).
void log_exact(const double* in, double* out, int n);

// Tests: whether the four-lane build is in use, and choosing it (only where
// it can run). Returns the previous choice.
bool log10_lanes_active();
bool set_log10_lanes(bool on);

}  // namespace quavrel
