// Psychoacoustic model 1: signal-to-mask ratios per subband from tonal and
// non-tonal masking components of a 1024-point spectrum.
#pragma once

#include <memory>

#include "format/common.h"
#include "output/console.h"

namespace quavrel {

class PsychoModel1 {
public:
    explicit PsychoModel1(Console& console);
    ~PsychoModel1();
    PsychoModel1(const PsychoModel1&) = delete;
    PsychoModel1& operator=(const PsychoModel1&) = delete;

    // Writes ltmin[ch][sb] (SMR in dB) for ch < channels and sb < sblimit.
    // Reads its table files 2cbN and 2thN on the first call.
    void psycho_i(const PcmBuffer& buffer, const BandValues& max_sc, BandValues& ltmin,
                  const FrameInfo& frame_info);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quavrel
