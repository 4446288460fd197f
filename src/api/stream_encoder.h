// One Layer II stream: the settings it is fixed to for its life, what each
// frame carries to the next, and the chain that codes one frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "coding/availbits.h"
#include "coding/improved.h"
#include "filterbank/subband.h"
#include "format/common.h"
#include "format/tables.h"
#include "output/bitstream.h"
#include "output/messages.h"
#include "psycho/psycho_I.h"
#include "psycho/psycho_II.h"
#include "quavrel/quavrel.h"

namespace quavrel {

// The settings record completed with its defaults, or an error code.
int complete_settings(const quavrel_settings* given, quavrel_settings& out);

// QUAVREL_OK or the first field of `s` that is wrong; the model's rate is
// checked only with `model_rate`.
int check_settings(const quavrel_settings& s, bool model_rate);

// What a stream is fixed to for its whole life.
struct StreamConfig {
    FrameHeader header;     // the fixed fields, and the bitrate of the settings
    EncoderOptions options;
    int psy_model = 1;      // 1 or 2 when options.psy_enabled
    int channels = 2;       // coded channels
    int input_channels = 2; // interleaved in the PCM given
    int table_number = 0;
    AllocTable alloc_table{};
    int sblimit = 0;
    double model2_rate = 0; // Hz, as model 2 takes it
    int max_frame_bytes = 0;
};

// Scratch arrays of one frame; nothing in them outlives the frame.
struct FrameScratch {
    SubbandSamples sb_sample;
    JointSamples j_sample;
    QuantizedSamples codes;     // quantized sample codes
    ScaleIndices scf;           // scale factor indices
    IntensityCoding intensity;  // improved decisions: what intensity coding would give
    JointScale j_scf;           // scale factor indices of j_sample
    ChannelBands scfsi;
    ChannelBands bit_alloc;
    BandValues smr;             // signal-to-mask ratio per subband, in dB
    BandValues max_sc;
    float psy_smr[SBLIMIT];
    double win_que[MAX_CHANNELS][64];
};

class StreamEncoder {
public:
    // `settings` must have passed check_settings; table errors, the model's
    // rate and memory fail with a Failure.
    explicit StreamEncoder(const quavrel_settings& settings);
    ~StreamEncoder();
    StreamEncoder(const StreamEncoder&) = delete;
    StreamEncoder& operator=(const StreamEncoder&) = delete;

    // Codes one frame of `pcm` (rows per coded channel) and appends its bytes to `out`.
    void encode_frame(const PcmBuffer& pcm, std::vector<uint8_t>& out);

    const StreamConfig& config() const { return config_; }
    const quavrel_frame_info& last_frame() const { return last_; }

private:
    void fill_smr(const PcmBuffer& pcm);

    Messages messages_;
    TableSource tables_;
    StreamConfig config_;

    // Carried from frame to frame.
    FrameHeader header_;   // the fields decided per frame: padding, mode and bound, VBR bitrate
    FrameInfo frame_info_;
    FrameBudget frame_budget_;
    ImprovedHistory improved_;  // improved decisions: the previous frame's allocation and choice
    Filterbank filterbank_;
    PsychoModel1 psy1_;
    PsychoModel2 psy2_;
    Sample psy2_history_[MAX_CHANNELS][PSY2_HISTORY] = {};
    float default_smr_[MAX_CHANNELS][SBLIMIT];  // quick mode: the latest model result
    uint64_t psycount_ = 0;
    uint64_t bits_sent_ = 0;

    std::unique_ptr<FrameScratch> w_;
    BitStream bs_;
    quavrel_frame_info last_{};
};

}  // namespace quavrel
