/*
 * Turns a frame's samples into subband samples, scale factors, signal-to-mask ratios and selection
 * information, and replays earlier frames to rebuild the state this depends on. analyse() runs the
 * full chain, while replay() runs only the part asked for and leaves its results in a scratch
 * frame. Both share the filterbank's queue, the models' histories and the remembered ratios, so
 * frames must pass through in stream order. prepare() comes before the first model run, and
 * reset() before a new start.
 */
#include "analysis/analyser.h"

#include <cstring>

#include "coding/scale_factors.h"
#include "decisions/stage.h"
#include "support/memory.h"

namespace quavrel {

namespace {

// The fixed table of signal-to-mask ratios of fast mode, subband 0 first.
const float kSnrDefault[SBLIMIT] = {30, 17, 16, 10, 3,   12,  8,   2.5, 5,   5,   6,
                                    6,  5,  6,  10, 6,   -4,  -10, -21, -30, -42, -55,
                                    -68, -75, -75, -75, -75, -75, -91, -107, -110, -108};

}  // namespace

// config is kept by reference and must outlive the analyser. header_ has to be declared before
// frame_info_, which is built from its address.
Analyser::Analyser(const StreamConfig& config, const TableSource& tables, const Messages& messages)
    : config_(config),
      header_(config.header),
      frame_info_(frame_view(config, &header_, config.sblimit)),
      psy1_(tables, messages),
      psy2_(tables, messages),
      scratch_(allocate_zeroed<FrameAnalysis>("sb_sample")) {
    for (int ch = 0; ch < MAX_CHANNELS; ++ch) std::memcpy(default_smr_[ch], kSnrDefault, sizeof kSnrDefault);
}

Analyser::~Analyser() = default;

void Analyser::prepare() {
    if (!config_.options.psy_enabled) return;
    if (config_.psy_model == 1)
        psy1_.prepare(config_.header);
    else
        psy2_.prepare(config_.model2_rate);
}

void Analyser::announce(bool on) { psy2_.announce(on); }

bool Analyser::model_frame(const StreamConfig& config, uint64_t number) {
    const EncoderOptions& o = config.options;
    if (!o.psy_enabled) return false;
    // With an interval of 10, quick mode runs the model on frames 10, 20 and so on; frames 1 to 9
    // use the fixed table.
    return !o.quick_mode || number % static_cast<uint64_t>(o.quick_interval) == 0;
}

int Analyser::history_frames(const StreamConfig& config) {
    if (!config.options.psy_enabled) return 1;  // the filterbank's queue
    return config.psy_model == 2 ? 2 : 1;       // model 2 predicts from the two analyses of the frame before
}

void Analyser::run_model(const PcmBuffer& pcm, uint64_t number, FrameAnalysis& a) {
    const int channels = config_.channels;
    if (!model_frame(number)) {
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < SBLIMIT; ++sb) a.smr[ch][sb] = default_smr_[ch][sb];
        return;
    }
    if (config_.psy_model == 1) {
        psy1_.analyse(pcm, a.max_sc, a.smr, frame_info_);
    } else {
        // Model 2 handles one channel at a time and writes to the shared psy_smr_, so each result
        // is copied out before the next channel overwrites it.
        for (int ch = 0; ch < channels; ++ch) {
            psy2_.analyse(pcm[ch], psy2_history_[ch], ch, psy_smr_, config_.model2_rate);
            for (int sb = 0; sb < SBLIMIT; ++sb) a.smr[ch][sb] = psy_smr_[sb];
        }
    }
    // Kept for the frames that quick mode skips until the next model run.
    if (config_.options.quick_mode)
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < SBLIMIT; ++sb) default_smr_[ch][sb] = static_cast<float>(a.smr[ch][sb]);
}

void Analyser::analyse(const PcmBuffer& pcm, uint64_t number, FrameAnalysis& a) {
    const FrameInfo& fi = frame_info_;
    const int channels = fi.channels;
    set_bitrate(number);

    // The order of the steps from here on matters: scale factors come from the subband samples,
    // their largest values feed model 1, and the decisions need the ratios before the selection
    // information is settled.
    for (int ch = 0; ch < channels; ++ch) filterbank_.analyse(pcm[ch], PARTS * SCALE_BLOCK, a.sb_sample[ch][0], ch);

    scale_factor_indices(a.sb_sample, a.scf, channels, fi.sblimit);
    largest_scale_factors(a.scf, fi, a.max_sc);
    run_model(pcm, number, a);
    config_.decisions->analyse(config_, a, fi);
    select_scale_factors(a.scf, a.scfsi, fi);
}

void Analyser::set_bitrate(uint64_t number) {
    // The model's threshold in quiet depends on the bitrate per channel. In
    // VBR mode a frame is analysed with the bitrate the frame before chose,
    // 10 to 14, and all of them lie on the same side of the model's limit
    // (a unit test checks this), so index 10 stands for any of them.
    header_.bitrate_index = number == 1 || !config_.options.vbr_mode ? config_.header.bitrate_index : 10;
}

void Analyser::replay(const PcmBuffer& pcm, uint64_t number, Replay what) {
    const int channels = config_.channels;
    switch (what) {
        case Replay::analysis:
            analyse(pcm, number, *scratch_);
            return;
        // Skips the filterbank and scale factors, so max_sc in the scratch frame is not refreshed;
        // model 2 does not take it.
        case Replay::model:
            set_bitrate(number);
            run_model(pcm, number, *scratch_);
            return;
        case Replay::feed:
            if (config_.psy_model == 1)
                psy1_.feed(pcm, channels);
            else
                for (int ch = 0; ch < channels; ++ch) PsychoModel2::feed(pcm[ch], psy2_history_[ch]);
            return;
        case Replay::filterbank:
            for (int ch = 0; ch < channels; ++ch) filterbank_.feed(pcm[ch], FRAME_SAMPLES, ch);
            return;
    }
}

// default_smr_ goes back to the fixed table too, or quick mode would start with ratios from the
// earlier run. header_ needs nothing, as set_bitrate assigns the index before each analysis.
void Analyser::reset() {
    filterbank_.reset();
    psy1_.reset();
    psy2_.reset();
    for (auto& row : psy2_history_)
        for (Sample& v : row) v = 0;
    for (int ch = 0; ch < MAX_CHANNELS; ++ch) std::memcpy(default_smr_[ch], kSnrDefault, sizeof kSnrDefault);
}

}  // namespace quavrel
