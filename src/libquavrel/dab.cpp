/*
 * Validates and derives DAB settings, then completes each coded frame's tail one frame late.
 * apply_dab reserves the tail as ancillary bytes, and DabTail later overwrites the last pad_bytes
 * + crc_bytes of the held frame, so both must use the same lengths. push computes the check from
 * the new frame, releases the held one with it and then holds the new one. finish has to follow
 * the last push, or the final frame never goes out.
 */
#include "dab.h"

#include <algorithm>
#include <cstring>

#include "settings.h"
#include "support/messages.h"

namespace quavrel {

int check_dab_settings(const quavrel_settings& s, std::string* detail) {
    auto refuse = [&](int code, const char* field, long value, const char* why) {
        if (detail) *detail = format_text("Setting %s = %ld refused in DAB mode: %s", field, value, why);
        return code;
    };
    if (s.dab == 0) {
        if (s.dab_pad_bytes != 0) return refuse(QUAVREL_ERROR_SETTING, "dab_pad_bytes", s.dab_pad_bytes, "needs dab 1");
        return QUAVREL_OK;
    }
    if (s.dab != 1) return refuse(QUAVREL_ERROR_SETTING, "dab", s.dab, "0 or 1");
    if (s.sample_rate != 48000 && s.sample_rate != 24000)
        return refuse(QUAVREL_ERROR_SAMPLE_RATE, "sample_rate", s.sample_rate, "48000 or 24000 Hz only");
    if (s.emphasis != QUAVREL_EMPHASIS_NONE)
        return refuse(QUAVREL_ERROR_EMPHASIS, "emphasis", s.emphasis, "DAB streams carry no emphasis");
    if (s.vbr != 0) return refuse(QUAVREL_ERROR_SETTING, "vbr", s.vbr, "a DAB sub-channel has a fixed bitrate");
    if (s.ancillary_bytes != 0)
        return refuse(QUAVREL_ERROR_SETTING, "ancillary_bytes", s.ancillary_bytes,
                      "the frame's tail holds the PAD (dab_pad_bytes)");
    const int pad = s.dab_pad_bytes;
    // 0 and 2 both mean the F-PAD alone; 3 to 5 and 7 are refused.
    if (pad != 0 && pad != DAB_FPAD_BYTES && pad != 6 && (pad < 8 || pad > 196))
        return refuse(QUAVREL_ERROR_SETTING, "dab_pad_bytes", pad, "0 (F-PAD only), 6, or 8 to 196");
    return QUAVREL_OK;
}

int dab_pad_bytes(const quavrel_settings& s) { return s.dab_pad_bytes == 0 ? DAB_FPAD_BYTES : s.dab_pad_bytes; }

int dab_scf_crc_bytes(const quavrel_settings& s) {
    const int mpeg1 = s.sample_rate == 48000;
    const int channels = s.downmix == 1 || s.mode == QUAVREL_MODE_MONO ? 1 : 2;
    // A bitrate of 0 counts as 192 kbps at 48000 Hz and 96 otherwise.
    const int kbps = s.bitrate != 0 ? s.bitrate : mpeg1 ? 192 : 96;
    return scf_crc_bytes(mpeg1, kbps, channels);
}

void apply_dab(quavrel_settings& core) {
    core.error_protection = 1;
    core.padding = 0;
    // At 48000 Hz, 192 kbps, two channels and dab_pad_bytes 0 this reserves 2 + 4 = 6 bytes.
    // check_dab_settings refuses nonzero ancillary_bytes, so it has to run before this assignment.
    core.ancillary_bytes = dab_pad_bytes(core) + dab_scf_crc_bytes(core);
}

DabTail::DabTail(const StreamConfig& config, int pad_bytes, int crc_bytes)
    : pad_bytes_(pad_bytes),
      crc_bytes_(crc_bytes),
      sblimit_(config.sblimit),
      channels_(config.channels),
      pad_(static_cast<size_t>(pad_bytes)) {
    for (int sb = 0; sb < sblimit_ && sb < 32; ++sb) nbal_[sb] = config.alloc_table[sb][0].bits;
}

void DabTail::push(const std::vector<uint8_t>& bytes, const quavrel_frame_info& info, const Pad& pad,
                   const Out& out) {
    uint8_t crc[SCF_CRC_MAX_BYTES];
    // Done before the release, so a failure here leaves the held frame in place.
    if (!scf_crc_of_frame(bytes.data(), bytes.size(), nbal_, sblimit_, channels_, info.bound, crc_bytes_, crc))
        throw Failure(QUAVREL_ERROR_INTERNAL, "a coded frame is shorter than its side information\n");
    // The first push has nothing to release.
    if (holding_) release(crc, pad, out);
    held_ = bytes;
    held_info_ = info;
    holding_ = true;
}

void DabTail::finish(const Pad& pad, const Out& out) {
    if (!holding_) return;
    const uint8_t zero[SCF_CRC_MAX_BYTES] = {};
    release(zero, pad, out);
}

void DabTail::release(const uint8_t* crc, const Pad& pad, const Out& out) {
    // Cleared before anything can throw, so a frame whose release fails is not released again by
    // finish.
    holding_ = false;
    const size_t n = held_.size();
    const size_t tail = static_cast<size_t>(pad_bytes_ + crc_bytes_);
    // Otherwise end - tail would point before the buffer.
    if (n < tail) throw Failure(QUAVREL_ERROR_INTERNAL, "a coded frame is shorter than its DAB tail\n");
    // The PAD in frame order, X-PAD then F-PAD, split around the ScF-CRC.
    std::fill(pad_.begin(), pad_.end(), uint8_t{0});
    // Bytes the callback leaves alone stay zero.
    if (pad) pad(held_info_, pad_.data(), pad_.size());
    uint8_t* end = held_.data() + n;
    const size_t xpad = static_cast<size_t>(pad_bytes_ - DAB_FPAD_BYTES);
    // With 6 PAD and 4 check bytes, X-PAD fills n-10 to n-7, the check n-6 to n-3 and F-PAD the
    // last two.
    std::memcpy(end - tail, pad_.data(), xpad);
    std::memcpy(end - DAB_FPAD_BYTES, pad_.data() + xpad, DAB_FPAD_BYTES);
    // Group 0's CRC is the byte before the F-PAD, the next groups before it.
    for (int g = 0; g < crc_bytes_; ++g) end[-DAB_FPAD_BYTES - 1 - g] = crc[g];
    out(held_, held_info_);
}

}  // namespace quavrel
