// 1024-point real transforms for the psychoacoustic models: an in-place fast
// Hartley transform and its conversion to power (and phase) spectra, all in
// single precision.
#pragma once

namespace quavrel {

constexpr int FFT_SIZE = 1024;

// In-place Hartley transform of data[0..1023] (unnormalised).
void fht(float* data);

// Transforms `samples` (overwritten) and writes energy[0..n-1] and
// phase[1..n-1]; n must be 1024.
void fft(float* samples, float* energy, float* phase, int n);

// Transforms `samples` (overwritten) and writes energy[0..n/2] only.
void fft2(float* samples, float* energy, int n);

}  // namespace quavrel
