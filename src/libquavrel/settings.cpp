/*
 * Turns the caller's settings record into the fixed configuration of a stream. complete_settings
 * lays the record over the defaults, check_settings refuses the first bad field, and make_config
 * derives the header, options, tables and frame sizes from what passed. make_config does not test
 * the results of its lookups, so the record must have been checked first, or a negative index
 * could reach the rate tables. frame_view then gives the coding of one frame a view that points
 * into that configuration.
 */
#include "settings.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "dab.h"
#include "decisions/stage.h"

namespace quavrel {

namespace {

// The flags are plain int32_t fields of a C record, so a caller can pass 2 or -1; both are refused
// rather than read as true.
bool flag(int32_t v) { return v == 0 || v == 1; }

// A downmix makes the stream mono whatever mode was asked for. The checks and make_config both go
// through here, so they agree on the number of coded channels.
int effective_mode(const quavrel_settings& s) { return s.downmix == 1 ? QUAVREL_MODE_MONO : s.mode; }

// The bitrate index the settings select, or -1.
int bitrate_index(const quavrel_settings& s, int id) {
    if (s.bitrate == 0) return 10;
    const int index = bitrate_index_of(s.bitrate, id);
    // Index 0 stands for free format in an MPEG header, so it is refused together with a failed
    // lookup.
    return index > 0 ? index : -1;
}

}  // namespace

StreamConfig make_config(const quavrel_settings& s, const TableSource& tables, const Messages& messages) {
    StreamConfig c;
    FrameHeader& h = c.header;
    // Must come first: it also sets h.id, which the bitrate lookup and the rate tables below are
    // indexed by.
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
    // Chosen from the options, so they have to be filled in before this call.
    c.decisions = &decision_stage(o);

    // The fixed model also gets 1 here; only psy_enabled tells it from model 1.
    c.psy_model = s.model == QUAVREL_MODEL_2 ? 2 : 1;
    c.channels = h.mode == MPG_MD_MONO ? 1 : 2;
    c.input_channels = s.input_channels;
    c.table_number = choose_table(h, c.channels, o.vbr_mode != 0);
    c.sblimit = read_allocation_table(c.table_number, c.alloc_table, tables, messages);
    // The detour through float keeps single-precision rounding: 44.1 kHz becomes about 44099.9985
    // Hz, not 44100.
    c.model2_rate = static_cast<double>(static_cast<float>(sample_rates_khz[h.id][h.sampling_frequency])) * 1000.0;

    // The longest frame: the highest bitrate the stream may use, padded.
    const int top = o.vbr_mode ? ((c.channels == 1 && h.id == 1) ? 10 : 14) : h.bitrate_index;
    // The division is cut to whole bytes and one is added for the padding slot: 192 kbit/s at 44.1
    // kHz gives 626.9, so 626 + 1 = 627.
    c.max_frame_bytes =
        static_cast<int>(144.0 * bitrates_kbps[h.id][top] / sample_rates_khz[h.id][h.sampling_frequency]) + 1;

    // The ancillary data must leave the shortest frame room for its header,
    // CRC and allocation fields (all channels coded apart, the most they take).
    c.ancillary_bytes = s.ancillary_bytes;
    if (c.ancillary_bytes > 0) {
        const int bottom = o.vbr_mode ? 10 : h.bitrate_index;
        const int shortest = static_cast<int>(144.0 * bitrates_kbps[h.id][bottom] / sample_rates_khz[h.id][h.sampling_frequency]);
        // Counted in bits: 32 of header, 16 of CRC if protected, then each subband's allocation
        // field once per channel.
        int side = 32 + (h.error_protection ? 16 : 0);
        for (int sb = 0; sb < c.sblimit; ++sb) side += c.alloc_table[sb][0].bits * c.channels;
        // Rounded up to whole bytes. With a shortest frame of 576 bytes and 224 side bits, room is
        // 576 - 28 = 548, and since an equal amount is refused too, 547 ancillary bytes are the
        // most that pass.
        const int room = shortest - (side + 7) / 8;
        if (c.ancillary_bytes >= room)
            throw Failure(QUAVREL_ERROR_SETTING,
                          (s.dab ? "dab_pad_bytes " + std::to_string(dab_pad_bytes(s)) + " (with the ScF-CRC, " +
                                       std::to_string(c.ancillary_bytes) + " bytes)"
                                 : "ancillary_bytes " + std::to_string(c.ancillary_bytes)) +
                              " leaves no room for the audio: a frame of " + std::to_string(shortest) +
                              " bytes has room for at most " + std::to_string(room - 1) + "\n");
    }
    return c;
}

// The view holds pointers, not copies, of the header and the allocation table, so both must
// outlive it. The configured mode comes from the stream's header, because the frame's own header
// may carry another.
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
    // Defaults go in before any test, so `out` is filled even when the record is refused.
    quavrel_settings_init(&out);
    if (!given) return QUAVREL_ERROR_ARGUMENT;
    // The record only grows at its end: an earlier release's is a prefix.
    const uint32_t size = given->size;
    if (size != sizeof(quavrel_settings) && size != SETTINGS_SIZE_0_3) return QUAVREL_ERROR_ARGUMENT;
    // Copies only the bytes the caller has: a 112-byte record overwrites the first 112 and leaves
    // the defaults in the fields after them.
    std::memcpy(&out, given, std::min<size_t>(size, sizeof out));
    // The copy brought the caller's size along; from here on the record is a full one.
    out.size = sizeof out;
    return QUAVREL_OK;
}

std::string settings_size_detail(uint32_t size) {
    return format_text("Settings record of %u bytes: this library takes %u (0.3.0: %u); "
                  "the program was built against another release's header",
                  static_cast<unsigned>(size), static_cast<unsigned>(sizeof(quavrel_settings)),
                  static_cast<unsigned>(SETTINGS_SIZE_0_3));
}

// The order matters: the sampling rate comes first because it yields `id`, which the bitrate, mono
// and model checks depend on, and downmix is checked before effective_mode reads it.
int check_settings(const quavrel_settings& s, bool model_rate, std::string* detail) {
    // The code of a refusal, with the field and its value.
    auto refuse = [&](int code, const char* field, long value) {
        if (detail) *detail = format_text("Setting %s = %ld refused: %s", field, value, quavrel_strerror(code));
        return code;
    };
    int id = 1;
    if (sample_rate_index(s.sample_rate, &id) < 0) return refuse(QUAVREL_ERROR_SAMPLE_RATE, "sample_rate", s.sample_rate);
    if (s.input_channels < 1 || s.input_channels > 8)
        return refuse(QUAVREL_ERROR_CHANNELS, "input_channels", s.input_channels);
    if (s.mode < QUAVREL_MODE_STEREO || s.mode > QUAVREL_MODE_MONO) return refuse(QUAVREL_ERROR_MODE, "mode", s.mode);
    if (!flag(s.downmix)) return refuse(QUAVREL_ERROR_SETTING, "downmix", s.downmix);
    const int mode = effective_mode(s);
    // One input channel is enough only when the coded stream is mono, whether by mode or by
    // downmix.
    if (mode != QUAVREL_MODE_MONO && s.input_channels < 2)
        return refuse(QUAVREL_ERROR_CHANNELS, "input_channels", s.input_channels);
    if (s.input_sample_rate != 0 && (s.input_sample_rate < 1000 || s.input_sample_rate > 1536000))
        return refuse(QUAVREL_ERROR_SAMPLE_RATE, "input_sample_rate", s.input_sample_rate);
    if (!flag(s.vbr)) return refuse(QUAVREL_ERROR_SETTING, "vbr", s.vbr);
    const int index = bitrate_index(s, id);
    if (index < 0) return refuse(QUAVREL_ERROR_BITRATE, "bitrate", s.bitrate);
    // Caps mono at 192 kbit/s for rates with id 1: 192 passes, 224 is refused. VBR is exempt, as
    // make_config limits its top index for mono to 10 itself.
    if (id == 1 && mode == QUAVREL_MODE_MONO && !s.vbr && bitrates_kbps[id][index] > 192)
        return refuse(QUAVREL_ERROR_MONO_BITRATE, "bitrate", s.bitrate);
    if (s.model < QUAVREL_MODEL_FIXED || s.model > QUAVREL_MODEL_2) return refuse(QUAVREL_ERROR_MODEL, "model", s.model);
    if (model_rate && s.model == QUAVREL_MODEL_2 && id == 0)
        return refuse(QUAVREL_ERROR_MODEL_RATE, "sample_rate", s.sample_rate);
    if (s.emphasis != QUAVREL_EMPHASIS_NONE && s.emphasis != QUAVREL_EMPHASIS_50_15 &&
        s.emphasis != QUAVREL_EMPHASIS_CCITT_J17)
        return refuse(QUAVREL_ERROR_EMPHASIS, "emphasis", s.emphasis);
    if (s.threads < 0 || s.threads > 256) return refuse(QUAVREL_ERROR_SETTING, "threads", s.threads);
    if (s.ancillary_bytes < 0) return refuse(QUAVREL_ERROR_SETTING, "ancillary_bytes", s.ancillary_bytes);
    if (s.quick_interval < 0) return refuse(QUAVREL_ERROR_SETTING, "quick_interval", s.quick_interval);
    // Paired with their names so that the refusal can tell which flag was wrong.
    const struct {
        const char* name;
        int32_t value;
    } flags[] = {{"improved", s.improved},   {"copyright", s.copyright}, {"original", s.original},
                 {"error_protection", s.error_protection}, {"padding", s.padding}};
    for (const auto& f : flags)
        if (!flag(f.value)) return refuse(QUAVREL_ERROR_SETTING, f.name, f.value);
    // DAB mode's own rules.
    return check_dab_settings(s, detail);
}

}  // namespace quavrel
