#include "api/stream_encoder.h"

#include <cstddef>
#include <cstring>

#include "coding/crc.h"
#include "coding/encode.h"
#include "coding/improved.h"
#include "output/mem.h"

namespace quavrel {

namespace {

// The fixed table of signal-to-mask ratios of fast mode, subband 0 first.
const float kSnrDefault[SBLIMIT] = {30, 17, 16, 10, 3,   12,  8,   2.5, 5,   5,   6,
                                    6,  5,  6,  10, 6,   -4,  -10, -21, -30, -42, -55,
                                    -68, -75, -75, -75, -75, -75, -91, -107, -110, -108};

bool flag(int32_t v) { return v == 0 || v == 1; }

int effective_mode(const quavrel_settings& s) { return s.downmix == 1 ? QUAVREL_MODE_MONO : s.mode; }

// The bitrate index the settings select, or -1.
int bitrate_index(const quavrel_settings& s, int id) {
    if (s.bitrate == 0) return 10;
    const int index = bitrate_index_of(s.bitrate, id);
    return index > 0 ? index : -1;
}

StreamConfig make_config(const quavrel_settings& s, const TableSource& tables, const Messages& messages) {
    StreamConfig c;
    FrameHeader& h = c.header;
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
    o.quick_mode = s.quick_interval > 1;
    o.quick_interval = s.quick_interval;
    o.vbr_mode = s.vbr;
    o.vbr_level = s.vbr_level;
    o.improved = s.improved;

    c.psy_model = s.model == QUAVREL_MODEL_2 ? 2 : 1;
    c.channels = h.mode == MPG_MD_MONO ? 1 : 2;
    c.input_channels = s.input_channels;
    c.table_number = choose_table(h, c.channels, o.vbr_mode != 0);
    c.sblimit = read_bit_alloc(c.table_number, c.alloc_table, tables, messages);
    c.model2_rate = static_cast<double>(static_cast<float>(s_freq[h.id][h.sampling_frequency])) * 1000.0;

    // The longest frame: the highest bitrate the stream may use, padded.
    const int top = o.vbr_mode ? ((c.channels == 1 && h.id == 1) ? 10 : 14) : h.bitrate_index;
    c.max_frame_bytes =
        static_cast<int>(144.0 * bitrate[h.id][top] / s_freq[h.id][h.sampling_frequency]) + 1;
    return c;
}

}  // namespace

int complete_settings(const quavrel_settings* given, quavrel_settings& out) {
    quavrel_settings_init(&out);
    if (!given || given->size < sizeof(quavrel_settings)) return QUAVREL_ERROR_ARGUMENT;
    std::memcpy(&out, given, sizeof out);
    out.size = sizeof out;
    return QUAVREL_OK;
}

int check_settings(const quavrel_settings& s, bool model_rate) {
    int id = 1;
    if (sample_rate_index(s.sample_rate, &id) < 0) return QUAVREL_ERROR_SAMPLE_RATE;
    if (s.input_channels != 1 && s.input_channels != 2) return QUAVREL_ERROR_CHANNELS;
    if (s.mode < QUAVREL_MODE_STEREO || s.mode > QUAVREL_MODE_MONO) return QUAVREL_ERROR_MODE;
    if (!flag(s.downmix)) return QUAVREL_ERROR_SETTING;
    const int mode = effective_mode(s);
    if (mode != QUAVREL_MODE_MONO && s.input_channels != 2) return QUAVREL_ERROR_CHANNELS;
    if (!flag(s.vbr)) return QUAVREL_ERROR_SETTING;
    const int index = bitrate_index(s, id);
    if (index < 0) return QUAVREL_ERROR_BITRATE;
    if (id == 1 && mode == QUAVREL_MODE_MONO && !s.vbr && bitrate[id][index] > 192)
        return QUAVREL_ERROR_MONO_BITRATE;
    if (s.model < QUAVREL_MODEL_FIXED || s.model > QUAVREL_MODEL_2) return QUAVREL_ERROR_MODEL;
    if (model_rate && s.model == QUAVREL_MODEL_2 && id == 0) return QUAVREL_ERROR_MODEL_RATE;
    if (s.emphasis != QUAVREL_EMPHASIS_NONE && s.emphasis != QUAVREL_EMPHASIS_50_15 &&
        s.emphasis != QUAVREL_EMPHASIS_CCITT_J17)
        return QUAVREL_ERROR_EMPHASIS;
    if (s.quick_interval < 0 || !flag(s.improved) || !flag(s.copyright) || !flag(s.original) || !flag(s.error_protection) ||
        !flag(s.padding))
        return QUAVREL_ERROR_SETTING;
    return QUAVREL_OK;
}

StreamEncoder::StreamEncoder(const quavrel_settings& s)
    : messages_(s.message, s.message_data),
      tables_(s.table_directory ? std::string(s.table_directory) : std::string()),
      config_(make_config(s, tables_, messages_)),
      psy1_(tables_, messages_),
      psy2_(tables_, messages_),
      w_(mem_alloc<FrameScratch>("sb_sample")) {
    header_ = config_.header;
    frame_info_.header = &header_;
    frame_info_.configured_mode = config_.header.mode;
    frame_info_.alloc_table = &config_.alloc_table;
    frame_info_.table_number = config_.table_number;
    frame_info_.channels = config_.channels;
    frame_info_.sblimit = config_.sblimit;
    frame_info_.joint_bound = config_.sblimit;
    for (int ch = 0; ch < MAX_CHANNELS; ++ch) std::memcpy(default_smr_[ch], kSnrDefault, sizeof kSnrDefault);
    // Everything that can refuse the stream does so here, before its first frame.
    if (config_.options.psy_enabled) {
        if (config_.psy_model == 1)
            psy1_.prepare(config_.header);
        else
            psy2_.prepare(config_.model2_rate);
    }
}

StreamEncoder::~StreamEncoder() = default;

void StreamEncoder::fill_smr(const PcmBuffer& pcm) {
    FrameScratch& w = *w_;
    const int channels = config_.channels;
    auto use_defaults = [&] {
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < SBLIMIT; ++sb) w.smr[ch][sb] = default_smr_[ch][sb];
    };
    const EncoderOptions& o = config_.options;
    if (o.psy_enabled == 0) return use_defaults();
    if (o.quick_mode == 1 && ++psycount_ % static_cast<uint64_t>(o.quick_interval) != 0) return use_defaults();

    if (config_.psy_model == 1) {
        psy1_.psycho_i(pcm, w.max_sc, w.smr, frame_info_);
    } else {
        for (int ch = 0; ch < channels; ++ch) {
            psy2_.psycho_ii(pcm[ch], psy2_history_[ch], ch, w.psy_smr, config_.model2_rate);
            for (int sb = 0; sb < SBLIMIT; ++sb) w.smr[ch][sb] = w.psy_smr[sb];
        }
    }
    if (o.quick_mode == 1)
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < SBLIMIT; ++sb) default_smr_[ch][sb] = static_cast<float>(w.smr[ch][sb]);
}

void StreamEncoder::encode_frame(const PcmBuffer& pcm, std::vector<uint8_t>& out) {
    FrameScratch& w = *w_;
    FrameInfo& fi = frame_info_;
    const int channels = fi.channels;

    // The frame's length in bits; the allocation leaves in it what it did not spend.
    int budget = frame_budget_.available_bits(header_, config_.options);

    const Sample* win_buf[2] = {pcm[0], pcm[1]};
    for (int part = 0; part < PARTS; ++part)
        for (int s = 0; s < SCALE_BLOCK; ++s)
            for (int ch = 0; ch < channels; ++ch) {
                filterbank_.window_subband(&win_buf[ch], w.win_que[ch], ch);
                filterbank_.filter_subband(w.win_que[ch], w.sb_sample[ch][part][s]);
            }

    scale_factor_calc(w.sb_sample, w.scf, channels, fi.sblimit);
    pick_scale(w.scf, fi, w.max_sc);
    if (fi.configured_mode == MPG_MD_JOINT_STEREO) {
        combine_LR(w.sb_sample, w.j_sample, fi.sblimit);
        scale_factor_calc(&w.j_sample, &w.j_scf, 1, fi.sblimit);
    }
    fill_smr(pcm);
    const bool improved = config_.options.improved != 0;
    if (improved && fi.configured_mode == MPG_MD_JOINT_STEREO && channels == 2)
        intensity_coding(w.sb_sample, w.j_sample, w.j_scf, w.scf, fi.sblimit, w.intensity);
    transmission_pattern(w.scf, w.scfsi, fi);
    if (improved) {
        improved_bit_allocation(w.smr, w.intensity, w.scf, w.scfsi, w.bit_alloc, &budget, fi, config_.options,
                                frame_budget_, improved_);
        refine_scale_factors(w.sb_sample, w.j_sample, w.j_scf, w.scf, w.scfsi, w.bit_alloc, fi);
    } else {
        main_bit_allocation(w.smr, w.scfsi, w.bit_alloc, &budget, fi, config_.options, frame_budget_);
    }

    unsigned crc = 0;
    if (header_.error_protection) CRC_calc(fi, w.bit_alloc, w.scfsi, &crc);
    encode_info(fi, bs_);
    if (header_.error_protection) encode_CRC(crc, bs_);
    encode_bit_alloc(w.bit_alloc, fi, bs_);
    encode_scale(w.bit_alloc, w.scfsi, w.scf, fi, bs_);
    subband_quantization(w.scf, w.sb_sample, w.j_scf, w.j_sample, w.bit_alloc, w.codes, fi, messages_);
    sample_encoding(w.codes, w.bit_alloc, fi, bs_);
    // The rest of the frame is zero bits (ancillary data).
    for (int left = budget; left > 0; left -= 32) bs_.putbits(0, left < 32 ? left : 32);

    const uint64_t frame_bits = bs_.sstell() - bits_sent_;
    if (frame_bits % 8 != 0) {
        messages_.warning("Sent %ld bits = %ld slots plus %ld\n", static_cast<long>(frame_bits),
                          static_cast<long>(frame_bits / 8), static_cast<long>(frame_bits % 8));
        bs_.pad_to_byte();
    }
    bits_sent_ = bs_.sstell();

    last_.number += 1;
    last_.bytes = static_cast<int32_t>(bs_.bytes().size());
    last_.bitrate_index = header_.bitrate_index;
    last_.bitrate = bitrate[header_.id][header_.bitrate_index];
    last_.padding = header_.padding_bit;
    last_.mode = header_.mode;
    last_.mode_extension = header_.mode_extension;
    last_.bound = fi.joint_bound;
    bs_.take(out);
}

}  // namespace quavrel
