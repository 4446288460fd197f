// Psychoacoustic model 2: signal-to-mask ratios per subband from spread
// partition energies and a tonality estimate by magnitude and phase prediction.
#pragma once

#include <cstdint>
#include <memory>

#include "format/allocation_table.h"
#include "format/frame_header.h"
#include "support/messages.h"

namespace quavrel {

constexpr int MODEL2_HISTORY = 1056;

namespace detail {

constexpr int MODEL2_LINES = 513;       // FFT lines 0..512
constexpr int MODEL2_PARTITIONS = 63;   // most partitions a rate can need

// Model 2's tables and the working data of its latest analysis.
struct Model2View {
    int rate_index = -1;            // 0 = 32, 1 = 44.1, 2 = 48 kHz; -1 before the first call
    const float* window = nullptr; // [1024]
    const float* quiet_threshold = nullptr; // [513]
    const int* partition = nullptr; // [513]
    const int* partition_lines = nullptr; // [63]
    const float* partition_rate = nullptr;  // [63]
    const float* energy = nullptr; // [1024]
    const float* phi = nullptr;    // [1024]
    const float* c = nullptr;      // [513] unpredictability
    const float* cb = nullptr;     // [63] spread unpredictability, clipped
    const float* r = nullptr;      // [2 channels][2 slots][513] magnitudes
    const float* saved_phase = nullptr; // [2][2][513] phases
    const float* granule_snr = nullptr; // [2 granules][32]
};

// Table index of a sampling rate in Hz (rounded to whole Hz), -1 if unsupported.
int model2_rate_index(double sample_rate);

// Unpredictability of a line from its magnitude and phase and their predictions.
float unpredictability(float rn, float ph, float rp, float pp);

// The same for all lines at once, in two steps: the angles' cosines and sines
// (line_angles, line by line), then unpredictabilities of magnitudes rn.
struct LineTerms {
    float rp[MODEL2_LINES], pp[MODEL2_LINES];  // predicted magnitude and phase
    double ca[MODEL2_LINES], sa[MODEL2_LINES], cb[MODEL2_LINES], sb[MODEL2_LINES];
};
void line_angles(float ph, float rp, float pp, LineTerms& t, int j);
void unpredictabilities(const float* rn, const LineTerms& t, float* c);
// Both steps for all lines from their phases ph and t's predictions, with the
// angles in lanes where they run (analysis/fast_angles.h); the same floats.
void line_unpredictabilities(const float* rn, const float* ph, LineTerms& t, float* c);
// r[j] = float(sqrt(double(e[j]))) for the MODEL2_LINES lines.
void magnitudes(const float* e, float* r);

}  // namespace detail

class PsychoModel2 {
public:
    PsychoModel2(TableSource tables, Messages messages);
    ~PsychoModel2();
    PsychoModel2(const PsychoModel2&) = delete;
    PsychoModel2& operator=(const PsychoModel2&) = delete;

    // Checks the rate and reads absthr_N (failing with
    // QUAVREL_ERROR_MODEL_RATE or a table error), so that the first
    // analyse call has nothing left to refuse; that call still sends the
    // table notice.
    void prepare(double sample_rate);
    // The analyses of earlier frames, as at the start of the stream.
    void reset();
    // Whether the first analysis sends the set-up notice (it does by default).
    void announce(bool on);

    // One channel of one frame: `samples` holds its 1152 samples, `history`
    // the caller's 1056-sample history of that channel (read and updated).
    // Writes smr_out[0..31]. The first call sets the model up for
    // `sample_rate` (Hz) and reads absthr_N.
    void analyse(const Sample* samples, Sample* history, int channel, float* smr_out, double sample_rate);
    // Takes a frame into `history` as analyse does, without analysing it.
    // Only the analyses of the frame before a frame count for it: frames
    // before that need only be fed. (Each frame makes an even number of
    // analyses, so the slots they alternate between are not disturbed.)
    static void feed(const Sample* samples, Sample* history);

    // Read-only view of the model's state (tests).
    detail::Model2View view() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quavrel
