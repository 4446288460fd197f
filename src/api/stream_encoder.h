// One Layer II stream: the settings it is fixed to for its life, and the
// chain that codes a frame, in three stages:
//   analysis  - filterbank, scale factors, signal-to-mask ratios, selection
//               information: from the frame's samples and the state the
//               analysis carries (the filterbank's queue, the model's
//               history, quick mode's last model result);
//   decisions - what carries from frame to frame, taken in stream order: the
//               padding, and in VBR mode the joint-stereo bound and the
//               bitrate (with the improved decisions, the allocation);
//   coding    - the rest of the decisions (the bound of a fixed-bitrate
//               frame), the allocation, quantization and the frame's bytes,
//               from the analysis and the decisions alone.
// StreamEncoder runs them frame by frame; the parallel encoder runs the
// analysis and the coding of many frames at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "coding/frame_writer.h"
#include "decisions/decider.h"
#include "decisions/improved/intensity.h"
#include "decisions/stage.h"
#include "filterbank/subband.h"
#include "format/common.h"
#include "format/tables.h"
#include "output/messages.h"
#include "psycho/psycho_I.h"
#include "psycho/psycho_II.h"
#include "quavrel/quavrel.h"

namespace quavrel {

// The size of 0.3.0's settings record: fields beyond it take their defaults.
constexpr uint32_t SETTINGS_SIZE_0_3 = 112;

// The settings record completed with its defaults, or an error code (a
// record of a size no release has had).
int complete_settings(const quavrel_settings* given, quavrel_settings& out);
// The detail of that refusal.
std::string settings_size_detail(uint32_t size);

// QUAVREL_OK or the first field of `s` that is wrong, with the field and its
// value in `detail`; the model's rate is checked only with `model_rate`.
int check_settings(const quavrel_settings& s, bool model_rate, std::string* detail = nullptr);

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
    int ancillary_bytes = 0; // at the end of every frame, outside the coding's budget
    const DecisionStage* decisions = nullptr;  // the plain or the improved ones
};

// Reads the allocation table (with its notice); table errors fail.
StreamConfig make_config(const quavrel_settings& settings, const TableSource& tables, const Messages& messages);

// The stream parameters of one frame as the coding stages see them.
FrameInfo frame_view(const StreamConfig& config, FrameHeader* header, int joint_bound);

// What the analysis gives a frame.
struct FrameAnalysis {
    SubbandSamples sb_sample;
    JointSamples j_sample;
    ScaleIndices scf;           // scale factor indices
    JointScale j_scf;           // scale factor indices of j_sample
    ChannelBands scfsi;
    BandValues smr;             // signal-to-mask ratio per subband, in dB
    BandValues max_sc;
    IntensityCoding intensity;  // improved decisions: what intensity coding would give
};

class Analyser {
public:
    Analyser(const StreamConfig& config, const TableSource& tables, const Messages& messages);
    ~Analyser();
    Analyser(const Analyser&) = delete;
    Analyser& operator=(const Analyser&) = delete;

    // Reads the model's tables and checks its rate (failures are Failures).
    void prepare();
    // The notice of model 2's set-up waits for its first analysis; false
    // drops it.
    void announce(bool on);

    // Whether the model runs on frame `number` (1 for the first).
    bool model_frame(uint64_t number) const { return model_frame(config_, number); }
    static bool model_frame(const StreamConfig& config, uint64_t number);
    // How many of the frames before a frame the analysis must have seen,
    // with the model where it runs, for its state to be exact.
    int history_frames() const { return history_frames(config_); }
    static int history_frames(const StreamConfig& config);

    // Frame `number` of the stream from `pcm` (one row per coded channel).
    void analyse(const PcmBuffer& pcm, uint64_t number, FrameAnalysis& a);
    // What a frame replayed for the carried state passes through.
    enum class Replay {
        filterbank,  // the filterbank's queue
        feed,        // the model's history of samples
        model,       // the model, whole (model 2: it needs no subband samples)
        analysis,    // the whole analysis
    };
    // Frame `number` again, for the carried state only.
    void replay(const PcmBuffer& pcm, uint64_t number, Replay what);
    // The carried state as at the start of the stream.
    void reset();

private:
    void run_model(const PcmBuffer& pcm, uint64_t number, FrameAnalysis& a);
    void set_bitrate(uint64_t number);

    const StreamConfig& config_;
    FrameHeader header_;
    FrameInfo frame_info_;
    Filterbank filterbank_;
    PsychoModel1 psy1_;
    PsychoModel2 psy2_;
    Sample psy2_history_[MAX_CHANNELS][PSY2_HISTORY] = {};
    float default_smr_[MAX_CHANNELS][SBLIMIT];  // quick mode: the latest model result
    float psy_smr_[SBLIMIT];
    std::unique_ptr<FrameAnalysis> scratch_;  // replays
};

// The frame's bytes, appended to `out`; fills `info` but for its number.
void code_frame(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, CodingScratch& scratch,
                const Messages& messages, std::vector<uint8_t>& out, quavrel_frame_info& info);

// The three stages one frame after the other.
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
    Messages messages_;
    TableSource tables_;
    StreamConfig config_;
    Analyser analyser_;
    Decider decider_;
    std::unique_ptr<FrameAnalysis> analysis_;
    std::unique_ptr<FrameDecision> decision_;
    std::unique_ptr<CodingScratch> coding_;
    quavrel_frame_info last_{};
};

}  // namespace quavrel
