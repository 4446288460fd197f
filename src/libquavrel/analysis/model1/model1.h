// Psychoacoustic model 1: signal-to-mask ratios per subband from tonal and
// non-tonal masking components of a 1024-point spectrum.
#pragma once

#include <cstdint>
#include <memory>

#include "format/allocation_table.h"
#include "format/frame_header.h"
#include "support/messages.h"

namespace quavrel {

class PsychoModel1 {
public:
    PsychoModel1(TableSource tables, Messages messages);
    ~PsychoModel1();
    PsychoModel1(const PsychoModel1&) = delete;
    PsychoModel1& operator=(const PsychoModel1&) = delete;

    // Reads the table files 2cbN and 2thN for the stream's rate (table errors
    // are fatal); otherwise the first analyse call does.
    void prepare(const FrameHeader& header);
    // The history of earlier frames, as at the start of the stream.
    void reset();

    // Writes ltmin[ch][sb] (SMR in dB) for ch < channels and sb < sblimit.
    // Reads its table files 2cbN and 2thN on the first call.
    void analyse(const PcmBuffer& buffer, const BandValues& max_sc, BandValues& ltmin,
                 const FrameInfo& frame_info);
    // Takes a frame into the history as analyse does, without analysing it.
    void feed(const PcmBuffer& buffer, int channels);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quavrel
