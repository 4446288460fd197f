// The encoding run: set-up, the frame loop and the end-of-run report.
#pragma once

#include <cstdint>
#include <memory>

#include "coding/availbits.h"
#include "coding/improved.h"
#include "filterbank/subband.h"
#include "format/common.h"
#include "frontend/cli.h"
#include "input/get_audio.h"
#include "output/bitstream.h"
#include "output/console.h"
#include "psycho/psycho_I.h"
#include "psycho/psycho_II.h"

namespace quavrel {

// Per-frame working arrays, allocated once for the whole run.
struct WorkArrays {
    PcmBuffer buffer;
    SubbandSamples sb_sample;
    JointSamples j_sample;
    QuantizedSamples subband;
    ScaleIndices scalar;
    IntensityCoding intensity;  // -x
    JointScale j_scale;
    ChannelBands scfsi;
    ChannelBands bit_alloc;
    BandValues ltmin;
    BandValues max_sc;
    float snrdef[MAX_CHANNELS][SBLIMIT];
    float psy_smr[SBLIMIT];
    int16_t psy_history[MAX_CHANNELS][PSY2_HISTORY];
    double win_que[MAX_CHANNELS][64];
};

class Encoder {
public:
    explicit Encoder(Console& console);
    ~Encoder();

    // Runs the whole program on the command line; returns the exit code.
    // Fatal errors are thrown as FatalError.
    int run(int argc, const char* const* argv);

private:
    void encode_frame();
    void fill_ltmin();

    Console& console_;
    FrameHeader header_;
    FrameInfo frame_info_;
    RunConfig config_;
    std::unique_ptr<AudioInput> input_;
    BitStream bs_;
    FrameBudget budget_;
    ImprovedHistory improved_;
    Filterbank filterbank_;
    PsychoModel1 psy1_;
    PsychoModel2 psy2_;
    std::unique_ptr<WorkArrays> w_;
    int32_t frame_num_ = 0;
    uint64_t bits_sent_ = 0;
    int psycount_ = 0;
};

}  // namespace quavrel
