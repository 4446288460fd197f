// Psychoacoustic model 2: signal-to-mask ratios per subband from spread
// partition energies and a tonality estimate by magnitude and phase prediction.
#pragma once

#include <cstdint>
#include <memory>

#include "output/console.h"

namespace quavrel {

constexpr int PSY2_HISTORY = 1056;

class PsychoModel2 {
public:
    explicit PsychoModel2(Console& console);
    ~PsychoModel2();
    PsychoModel2(const PsychoModel2&) = delete;
    PsychoModel2& operator=(const PsychoModel2&) = delete;

    // One channel of one frame: `samples` holds its 1152 samples, `history`
    // the caller's 1056-sample history of that channel (read and updated).
    // Writes smr_out[0..31]. The first call sets the model up for
    // `sample_rate` (Hz) and reads absthr_N.
    void psycho_ii(const int16_t* samples, int16_t* history, int channel, float* smr_out,
                   double sample_rate);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quavrel
