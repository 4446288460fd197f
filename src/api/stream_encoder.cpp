/*
 * Checks the settings, turns them into the fixed configuration of a stream, and codes its frames
 * one by one. A caller's record is first completed with defaults, then checked field by field, and
 * make_config derives tables and limits from it. For each frame the analyser fills a
 * FrameAnalysis, the decider adds a FrameDecision, and code_frame turns both into bytes. The
 * analyser carries state between frames, so frames must reach it in order, or after a reset and a
 * replay of the frames before. Failures while setting up or coding are thrown, while the settings
 * checks return codes.
 */
#include "api/stream_encoder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "coding/scale_factors.h"
#include "decisions/stage.h"
#include "output/mem.h"

namespace quavrel {

namespace {

// The fixed table of signal-to-mask ratios of fast mode, subband 0 first.
const float kSnrDefault[SBLIMIT] = {30, 17, 16, 10, 3,   12,  8,   2.5, 5,   5,   6,
                                    6,  5,  6,  10, 6,   -4,  -10, -21, -30, -42, -55,
                                    -68, -75, -75, -75, -75, -75, -91, -107, -110, -108};

bool flag(int32_t v) { return v == 0 || v == 1; }

// Downmix wins over the mode asked for, so a record with stereo and downmix 1 is treated as mono
// in both the checks and the configuration.
int effective_mode(const quavrel_settings& s) { return s.downmix == 1 ? QUAVREL_MODE_MONO : s.mode; }

// The bitrate index the settings select, or -1.
int bitrate_index(const quavrel_settings& s, int id) {
    // A bitrate of 0 asks for the default, index 10. An index of 0 found by the lookup below is
    // refused like a missing one.
    if (s.bitrate == 0) return 10;
    const int index = bitrate_index_of(s.bitrate, id);
    return index > 0 ? index : -1;
}

}  // namespace

StreamConfig make_config(const quavrel_settings& s, const TableSource& tables, const Messages& messages) {
    StreamConfig c;
    FrameHeader& h = c.header;
    // This also sets h.id, which the bitrate lookup and the tables below depend on, so it has to
    // come first.
    h.sampling_frequency = sample_rate_index(s.sample_rate, &h.id);
    h.layer = 2;
    h.error_protection = s.error_protection;
    h.bitrate_index = bitrate_index(s, h.id);
    h.mode = effective_mode(s);
    h.mode_extension = 0;
    h.copyright = s.copyright;
    h.original = s.original;
    h.emphasis = s.emphasis;

    EncoderOptions& o = c.options;
    o.psy_enabled = s.model != QUAVREL_MODEL_FIXED;
    o.padding_enabled = s.padding;
    // Intervals 0 and 1 both mean that the model runs on every frame; quick mode starts at 2.
    o.quick_mode = s.quick_interval > 1;
    o.quick_interval = s.quick_interval;
    o.vbr_mode = s.vbr;
    o.vbr_level = s.vbr_level;
    o.improved = s.improved;
    c.decisions = &decision_stage(o);

    // The fixed model gets 1 here as well, but psy_enabled keeps it from running.
    c.psy_model = s.model == QUAVREL_MODEL_2 ? 2 : 1;
    c.channels = h.mode == MPG_MD_MONO ? 1 : 2;
    c.input_channels = s.input_channels;
    c.table_number = choose_table(h, c.channels, o.vbr_mode != 0);
    c.sblimit = read_bit_alloc(c.table_number, c.alloc_table, tables, messages);
    // The cast to float comes before the scaling to Hz, so 44.1 becomes about 44099.9985, not
    // 44100. Dropping it would change the rate model 2 is given.
    c.model2_rate = static_cast<double>(static_cast<float>(s_freq[h.id][h.sampling_frequency])) * 1000.0;

    // The longest frame: the highest bitrate the stream may use, padded.
    const int top = o.vbr_mode ? ((c.channels == 1 && h.id == 1) ? 10 : 14) : h.bitrate_index;
    // At 192 kbit/s and 44.1 kHz, 144 * 192 / 44.1 is 626.9, cut to 626, and the padding byte
    // makes 627.
    c.max_frame_bytes =
        static_cast<int>(144.0 * bitrate[h.id][top] / s_freq[h.id][h.sampling_frequency]) + 1;

    // The ancillary data must leave the shortest frame room for its header,
    // CRC and allocation fields (all channels coded apart, the most they take).
    c.ancillary_bytes = s.ancillary_bytes;
    // The shortest frame is unpadded, at index 10 in VBR mode. If it has 576 bytes and the side
    // fields take 208 bits, these fill 26 bytes and leave 550; ancillary data must stay below
    // that, so 549 is the most accepted.
    if (c.ancillary_bytes > 0) {
        const int bottom = o.vbr_mode ? 10 : h.bitrate_index;
        const int shortest = static_cast<int>(144.0 * bitrate[h.id][bottom] / s_freq[h.id][h.sampling_frequency]);
        int side = 32 + (h.error_protection ? 16 : 0);
        for (int sb = 0; sb < c.sblimit; ++sb) side += c.alloc_table[sb][0].bits * c.channels;
        const int room = shortest - (side + 7) / 8;
        if (c.ancillary_bytes >= room)
            throw Failure(QUAVREL_ERROR_SETTING,
                          "ancillary_bytes " + std::to_string(c.ancillary_bytes) +
                              " leaves no room for the audio: a frame of " + std::to_string(shortest) +
                              " bytes has room for at most " + std::to_string(room - 1) + "\n");
    }
    return c;
}

// The view points at the header and at the configuration's allocation table without copying them,
// so both must outlive it. Later changes to the header show through, while configured_mode keeps
// the mode of the settings.
FrameInfo frame_view(const StreamConfig& config, FrameHeader* header, int joint_bound) {
    FrameInfo fi;
    fi.header = header;
    fi.configured_mode = config.header.mode;
    fi.alloc_table = &config.alloc_table;
    fi.table_number = config.table_number;
    fi.channels = config.channels;
    fi.sblimit = config.sblimit;
    fi.joint_bound = joint_bound;
    return fi;
}

int complete_settings(const quavrel_settings* given, quavrel_settings& out) {
    // The defaults go in before any check, so `out` is filled even when the record is refused or
    // null.
    quavrel_settings_init(&out);
    if (!given) return QUAVREL_ERROR_ARGUMENT;
    // The record only grows at its end: an earlier release's is a prefix.
    const uint32_t size = given->size;
    if (size != sizeof(quavrel_settings) && size != SETTINGS_SIZE_0_3) return QUAVREL_ERROR_ARGUMENT;
    // Copies only as many bytes as the caller's record has. From a 112-byte record, the fields
    // beyond those bytes keep the defaults set above.
    std::memcpy(&out, given, std::min<size_t>(size, sizeof out));
    // The copy brought in the caller's size, which may be the older one; `out` is now a full
    // record.
    out.size = sizeof out;
    return QUAVREL_OK;
}

std::string settings_size_detail(uint32_t size) {
    return format("Settings record of %u bytes: this library takes %u (0.3.0: %u); "
                  "the program was built against another release's header",
                  static_cast<unsigned>(size), static_cast<unsigned>(sizeof(quavrel_settings)),
                  static_cast<unsigned>(SETTINGS_SIZE_0_3));
}

// Stops at the first wrong field, and the order matters: the sample rate gives the id that the
// bitrate check needs, and the mode is checked before effective_mode uses it. `detail` may be null
// and is left alone on success.
int check_settings(const quavrel_settings& s, bool model_rate, std::string* detail) {
    // The code of a refusal, with the field and its value.
    auto refuse = [&](int code, const char* field, long value) {
        if (detail) *detail = format("Setting %s = %ld refused: %s", field, value, quavrel_strerror(code));
        return code;
    };
    int id = 1;
    if (sample_rate_index(s.sample_rate, &id) < 0) return refuse(QUAVREL_ERROR_SAMPLE_RATE, "sample_rate", s.sample_rate);
    if (s.input_channels < 1 || s.input_channels > 8)
        return refuse(QUAVREL_ERROR_CHANNELS, "input_channels", s.input_channels);
    if (s.mode < QUAVREL_MODE_STEREO || s.mode > QUAVREL_MODE_MONO) return refuse(QUAVREL_ERROR_MODE, "mode", s.mode);
    if (!flag(s.downmix)) return refuse(QUAVREL_ERROR_SETTING, "downmix", s.downmix);
    // A single input channel is enough only when the coded result is mono, by mode or by downmix.
    const int mode = effective_mode(s);
    if (mode != QUAVREL_MODE_MONO && s.input_channels < 2)
        return refuse(QUAVREL_ERROR_CHANNELS, "input_channels", s.input_channels);
    // Zero passes without a range check.
    if (s.input_sample_rate != 0 && (s.input_sample_rate < 1000 || s.input_sample_rate > 1536000))
        return refuse(QUAVREL_ERROR_SAMPLE_RATE, "input_sample_rate", s.input_sample_rate);
    if (!flag(s.vbr)) return refuse(QUAVREL_ERROR_SETTING, "vbr", s.vbr);
    const int index = bitrate_index(s, id);
    if (index < 0) return refuse(QUAVREL_ERROR_BITRATE, "bitrate", s.bitrate);
    // For instance, mono at 224 kbit/s and 48 kHz is refused. VBR is exempt, as make_config takes
    // index 10 as the highest for such a stream.
    if (id == 1 && mode == QUAVREL_MODE_MONO && !s.vbr && bitrate[id][index] > 192)
        return refuse(QUAVREL_ERROR_MONO_BITRATE, "bitrate", s.bitrate);
    if (s.model < QUAVREL_MODEL_FIXED || s.model > QUAVREL_MODEL_2) return refuse(QUAVREL_ERROR_MODEL, "model", s.model);
    // With `model_rate` false the refusal is left to Analyser::prepare, which fails when the model
    // is set up.
    if (model_rate && s.model == QUAVREL_MODEL_2 && id == 0)
        return refuse(QUAVREL_ERROR_MODEL_RATE, "sample_rate", s.sample_rate);
    if (s.emphasis != QUAVREL_EMPHASIS_NONE && s.emphasis != QUAVREL_EMPHASIS_50_15 &&
        s.emphasis != QUAVREL_EMPHASIS_CCITT_J17)
        return refuse(QUAVREL_ERROR_EMPHASIS, "emphasis", s.emphasis);
    if (s.threads < 0 || s.threads > 256) return refuse(QUAVREL_ERROR_SETTING, "threads", s.threads);
    // Only the sign is checked here. The upper limit depends on the allocation table and the frame
    // length, so make_config enforces it.
    if (s.ancillary_bytes < 0) return refuse(QUAVREL_ERROR_SETTING, "ancillary_bytes", s.ancillary_bytes);
    if (s.quick_interval < 0) return refuse(QUAVREL_ERROR_SETTING, "quick_interval", s.quick_interval);
    const struct {
        const char* name;
        int32_t value;
    } flags[] = {{"improved", s.improved},   {"copyright", s.copyright}, {"original", s.original},
                 {"error_protection", s.error_protection}, {"padding", s.padding}};
    for (const auto& f : flags)
        if (!flag(f.value)) return refuse(QUAVREL_ERROR_SETTING, f.name, f.value);
    return QUAVREL_OK;
}

// --- analysis ------------------------------------------------------------------

Analyser::Analyser(const StreamConfig& config, const TableSource& tables, const Messages& messages)
    : config_(config),
      header_(config.header),
      frame_info_(frame_view(config, &header_, config.sblimit)),
      psy1_(tables, messages),
      psy2_(tables, messages),
      scratch_(mem_alloc<FrameAnalysis>("sb_sample")) {
    // These ratios serve each frame when the model is off, and in quick mode the frames before its
    // first run: with an interval of 10, frames 1 to 9.
    for (int ch = 0; ch < MAX_CHANNELS; ++ch) std::memcpy(default_smr_[ch], kSnrDefault, sizeof kSnrDefault);
}

Analyser::~Analyser() = default;

// Sets up only the model the stream uses, and neither of them with the fixed ratios.
void Analyser::prepare() {
    if (!config_.options.psy_enabled) return;
    if (config_.psy_model == 1)
        psy1_.prepare(config_.header);
    else
        psy2_.prepare(config_.model2_rate);
}

void Analyser::announce(bool on) { psy2_.announce(on); }

// With an interval of 10 the model runs on frames 10, 20, 30 and so on. The modulo cannot divide
// by zero, because make_config sets quick_mode only for intervals above 1.
bool Analyser::model_frame(const StreamConfig& config, uint64_t number) {
    const EncoderOptions& o = config.options;
    if (!o.psy_enabled) return false;
    return !o.quick_mode || number % static_cast<uint64_t>(o.quick_interval) == 0;
}

int Analyser::history_frames(const StreamConfig& config) {
    if (!config.options.psy_enabled) return 1;  // the filterbank's queue
    return config.psy_model == 2 ? 2 : 1;       // model 2 predicts from the two analyses of the frame before
}

// Fills a.smr for the coded channels, from the model or from the stored ratios. Model 1 also reads
// a.max_sc, so the scale factors must be ready before this call.
void Analyser::run_model(const PcmBuffer& pcm, uint64_t number, FrameAnalysis& a) {
    const int channels = config_.channels;
    if (!model_frame(number)) {
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < SBLIMIT; ++sb) a.smr[ch][sb] = default_smr_[ch][sb];
        return;
    }
    if (config_.psy_model == 1) {
        psy1_.psycho_i(pcm, a.max_sc, a.smr, frame_info_);
    } else {
        for (int ch = 0; ch < channels; ++ch) {
            // psy_smr_ is reused for each channel, so it is copied out before the next one is
            // analysed.
            psy2_.psycho_ii(pcm[ch], psy2_history_[ch], ch, psy_smr_, config_.model2_rate);
            for (int sb = 0; sb < SBLIMIT; ++sb) a.smr[ch][sb] = psy_smr_[sb];
        }
    }
    // Keeps the result for the frames up to the next model run. They get it rounded to float,
    // while this frame keeps its own values.
    if (config_.options.quick_mode)
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < SBLIMIT; ++sb) default_smr_[ch][sb] = static_cast<float>(a.smr[ch][sb]);
}

void Analyser::analyse(const PcmBuffer& pcm, uint64_t number, FrameAnalysis& a) {
    const FrameInfo& fi = frame_info_;
    const int channels = fi.channels;
    // frame_info_ points at header_, so the bitrate set here is what the model sees through it.
    set_bitrate(number);

    for (int ch = 0; ch < channels; ++ch) filterbank_.analyse(pcm[ch], PARTS * SCALE_BLOCK, a.sb_sample[ch][0], ch);

    // Each step feeds the next: subband samples give the indices, the indices give the largest
    // factors, and model 1 needs those.
    scale_factor_indices(a.sb_sample, a.scf, channels, fi.sblimit);
    largest_scale_factors(a.scf, fi, a.max_sc);
    run_model(pcm, number, a);
    // The decision stage runs once the ratios are known and before the selection below, so it sees
    // the indices as they were computed.
    config_.decisions->analyse(config_, a, fi);
    select_scale_factors(a.scf, a.scfsi, fi);
}

// In VBR mode with settings at index 12, frame 1 is analysed with 12 and the later ones with 10.
// The result depends on the number alone, so a replayed frame gets the same bitrate as the first
// time.
void Analyser::set_bitrate(uint64_t number) {
    // The model's threshold in quiet depends on the bitrate per channel. In
    // VBR mode a frame is analysed with the bitrate the frame before chose,
    // 10 to 14, and all of them lie on the same side of the model's limit
    // (a unit test checks this), so index 10 stands for any of them.
    header_.bitrate_index = number == 1 || !config_.options.vbr_mode ? config_.header.bitrate_index : 10;
}

// Results go to scratch_ and are not handed out; what counts is the state left in the filterbank,
// the models and the stored ratios.
void Analyser::replay(const PcmBuffer& pcm, uint64_t number, Replay what) {
    const int channels = config_.channels;
    switch (what) {
        case Replay::analysis:
            analyse(pcm, number, *scratch_);
            return;
        // Fills no subband samples or scale factors. Model 1 would read a max_sc that does not
        // belong to this frame, so this case suits model 2.
        case Replay::model:
            set_bitrate(number);
            run_model(pcm, number, *scratch_);
            return;
        // Only moves samples into the history of the model in use; no ratios are computed and
        // default_smr_ stays as it is.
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

// The stored ratios must go back to the fixed table too, or quick mode would reuse results from
// frames analysed before the reset. The bitrate in header_ needs no reset, as it is set again for
// each frame before use.
void Analyser::reset() {
    filterbank_.reset();
    psy1_.reset();
    psy2_.reset();
    for (auto& row : psy2_history_)
        for (Sample& v : row) v = 0;
    for (int ch = 0; ch < MAX_CHANNELS; ++ch) std::memcpy(default_smr_[ch], kSnrDefault, sizeof kSnrDefault);
}

// --- coding ------------------------------------------------------------------------

void code_frame(const StreamConfig& config, FrameAnalysis& a, FrameDecision& d, CodingScratch& scratch,
                const Messages& messages, std::vector<uint8_t>& out, quavrel_frame_info& info) {
    // The view uses the decision's own header, not the configuration's, so the padding and bitrate
    // chosen for this frame are the ones written.
    FrameInfo fi = frame_view(config, &d.header, d.joint_bound);
    complete_decisions(config, a, d, fi, scratch.memo);
    // The writer takes the ancillary size in bits: 10 bytes become 80.
    write_frame(a, d, fi, 8 * config.ancillary_bytes, scratch, messages);

    BitWriter& bs = scratch.bs;
    const FrameHeader& h = d.header;
    // The size is read before take() hands the bytes over to `out`. The header fields are read
    // after complete_decisions, which may still settle them.
    info.bytes = static_cast<int32_t>(bs.bytes().size());
    info.bitrate_index = h.bitrate_index;
    info.bitrate = bitrate[h.id][h.bitrate_index];
    info.padding = h.padding_bit;
    info.mode = h.mode;
    info.mode_extension = h.mode_extension;
    info.bound = d.joint_bound;
    bs.take(out);
}

// --- one frame after the other --------------------------------------------------------

StreamEncoder::StreamEncoder(const quavrel_settings& s)
    : messages_(s.message, s.message_data),
      tables_(s.table_directory ? std::string(s.table_directory) : std::string()),
      config_(make_config(s, tables_, messages_)),
      analyser_(config_, tables_, messages_),
      decider_(config_),
      analysis_(mem_alloc<FrameAnalysis>("sb_sample")),
      decision_(mem_alloc<FrameDecision>("bit_alloc")),
      coding_(mem_alloc<CodingScratch>("subband")) {
    // Everything that can refuse the stream does so here, before its first frame.
    analyser_.prepare();
}

StreamEncoder::~StreamEncoder() = default;

void StreamEncoder::encode_frame(const PcmBuffer& pcm, std::vector<uint8_t>& out) {
    // last_ starts zeroed, so the first frame is number 1. The number is stored only after the
    // frame is coded, so it does not advance when a stage throws, though the analyser may already
    // have taken in the samples.
    const uint64_t number = last_.number + 1;
    analyser_.analyse(pcm, number, *analysis_);
    decider_.decide(*analysis_, *decision_);
    code_frame(config_, *analysis_, *decision_, *coding_, messages_, out, last_);
    last_.number = number;
}

}  // namespace quavrel
