// The analysis of a frame: filterbank, scale factors, signal-to-mask ratios
// and selection information, from the frame's samples and the state the
// analysis carries (the filterbank's queue, the model's history, quick mode's
// last model result).
#pragma once

#include <cstdint>
#include <memory>

#include "analysis/filterbank.h"
#include "analysis/model1/model1.h"
#include "analysis/model2.h"
#include "decisions/improved/intensity.h"
#include "format/frame_header.h"
#include "settings.h"

namespace quavrel {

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
    Sample psy2_history_[MAX_CHANNELS][MODEL2_HISTORY] = {};
    float default_smr_[MAX_CHANNELS][SBLIMIT];  // quick mode: the latest model result
    float psy_smr_[SBLIMIT];
    std::unique_ptr<FrameAnalysis> scratch_;  // replays
};

}  // namespace quavrel
