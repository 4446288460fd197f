/*
 * Codes PCM audio frame by frame into a bit stream. run() reads the command line, then alternates
 * get_audio() and encode_frame() until no audio is left, and ends with the average bitrate. The
 * stages of a frame talk to each other through one shared WorkArrays block, so each must run after
 * those that fill its inputs. fill_ltmin() supplies the per-subband values that bit allocation
 * works from. header_ must be filled by parse_args() before hdr_to_frps() prepares frame_info_
 * from it.
 */
#include "frontend/encoder.h"

#include <cstring>

#include "coding/crc.h"
#include "coding/encode.h"
#include "output/mem.h"

namespace quavrel {

namespace {
// One value per subband, used in place of a model's result until a model has run, or for the whole
// run when the models are off.
const float kSnrDefault[SBLIMIT] = {30, 17, 16, 10, 3,   12,  8,   2.5, 5,   5,   6,
                                    6,  5,  6,  10, 6,   -4,  -10, -21, -30, -42, -55,
                                    -68, -75, -75, -75, -75, -75, -91, -107, -110, -108};
}  // namespace

Encoder::Encoder(Console& console)
    : console_(console), psy1_(console), psy2_(console), w_(mem_alloc<WorkArrays>("sb_sample")) {
    // Each channel gets its own copy because quick mode later overwrites them separately.
    for (int ch = 0; ch < MAX_CHANNELS; ++ch) std::memcpy(w_->snrdef[ch], kSnrDefault, sizeof kSnrDefault);
    // This points at the member, so what parse_args() writes to header_ later is seen through
    // frame_info_ too.
    frame_info_.header = &header_;
}

Encoder::~Encoder() = default;

void Encoder::fill_ltmin() {
    WorkArrays& w = *w_;
    const int channels = frame_info_.channels;
    auto use_defaults = [&] {
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < SBLIMIT; ++sb) w.ltmin[ch][sb] = w.snrdef[ch][sb];
    };
    const EncoderOptions& o = config_.glopts;
    if (o.psy_enabled == 0) return use_defaults();
    // With an interval of 10, calls 1 to 9 use the stored values and call 10 runs the model. The
    // counter moves only in quick mode, as the left test comes first.
    if (o.quick_mode == 1 && ++psycount_ % o.quick_interval != 0) return use_defaults();

    if (config_.psy_model == 1) {
        psy1_.psycho_i(w.buffer, w.max_sc, w.ltmin, frame_info_);
    } else {
        // The table is in kHz. Going through float turns 44.1 into about 44099.9985 Hz, not 44100.
        const double rate =
            static_cast<double>(static_cast<float>(s_freq[header_.id][header_.sampling_frequency])) * 1000.0;
        for (int ch = 0; ch < channels; ++ch) {
            // psy_smr is shared by the channels, so it is copied out before the next channel
            // overwrites it.
            psy2_.psycho_ii(w.buffer[ch], w.psy_history[ch], ch, w.psy_smr, rate);
            for (int sb = 0; sb < SBLIMIT; ++sb) w.ltmin[ch][sb] = w.psy_smr[sb];
        }
    }
    // The fresh result becomes the default that the following skipped frames reuse.
    if (o.quick_mode == 1)
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < SBLIMIT; ++sb) w.snrdef[ch][sb] = static_cast<float>(w.ltmin[ch][sb]);
}

void Encoder::encode_frame() {
    WorkArrays& w = *w_;
    FrameInfo& fi = frame_info_;
    const int channels = fi.channels;

    // The allocators get this by address; what remains afterwards is padded with zeros, 70 bits
    // going out as 32, 32 and 6.
    int bits_available = budget_.available_bits(header_, config_.glopts);

    const int16_t* win_buf[2] = {w.buffer[0], w.buffer[1]};
    for (int part = 0; part < PARTS; ++part)
        for (int s = 0; s < SCALE_BLOCK; ++s)
            for (int ch = 0; ch < channels; ++ch) {
                filterbank_.window_subband(&win_buf[ch], w.win_que[ch], ch);
                filterbank_.filter_subband(w.win_que[ch], w.sb_sample[ch][part][s]);
            }

    scale_factor_calc(w.sb_sample, w.scalar, channels, fi.sblimit);
    pick_scale(w.scalar, fi, w.max_sc);
    // The combined signal is treated as a single channel, hence the addresses and the count of 1.
    if (fi.configured_mode == MPG_MD_JOINT_STEREO) {
        combine_LR(w.sb_sample, w.j_sample, fi.sblimit);
        scale_factor_calc(&w.j_sample, &w.j_scale, 1, fi.sblimit);
    }
    // Must follow pick_scale(), since model 1 takes max_sc.
    fill_ltmin();
    const bool improved = config_.glopts.improved != 0;
    if (improved && fi.configured_mode == MPG_MD_JOINT_STEREO && channels == 2)
        intensity_coding(w.sb_sample, w.j_sample, w.j_scale, w.scalar, fi.sblimit, w.intensity);
    transmission_pattern(w.scalar, w.scfsi, fi);
    if (improved) {
        improved_bit_allocation(w.ltmin, w.intensity, w.scalar, w.scfsi, w.bit_alloc, &bits_available, fi,
                                config_.glopts, budget_, improved_);
        refine_scale_factors(w.sb_sample, w.j_sample, w.j_scale, w.scalar, w.scfsi, w.bit_alloc, fi);
    } else {
        main_bit_allocation(w.ltmin, w.scfsi, w.bit_alloc, &bits_available, fi, config_.glopts, budget_);
    }

    // The checksum is worked out before any output because it is written ahead of the allocation
    // it covers.
    unsigned crc = 0;
    if (header_.error_protection) CRC_calc(fi, w.bit_alloc, w.scfsi, &crc);
    encode_info(fi, bs_);
    if (header_.error_protection) encode_CRC(crc, bs_);
    encode_bit_alloc(w.bit_alloc, fi, bs_);
    encode_scale(w.bit_alloc, w.scfsi, w.scalar, fi, bs_);
    subband_quantization(w.scalar, w.sb_sample, w.j_scale, w.j_sample, w.bit_alloc, w.subband, fi, console_);
    sample_encoding(w.subband, w.bit_alloc, fi, bs_);
    // The rest of the frame is zero bits (ancillary data).
    for (int left = bits_available; left > 0; left -= 32) bs_.putbits(0, left < 32 ? left : 32);

    const uint64_t frame_bits = bs_.sstell() - bits_sent_;
    if (frame_bits % 8 != 0)
        console_.err("Sent %ld bits = %ld slots plus %ld\n", static_cast<long>(frame_bits),
                     static_cast<long>(frame_bits / 8), static_cast<long>(frame_bits % 8));
    bits_sent_ += frame_bits;
}

int Encoder::run(int argc, const char* const* argv) {
    config_.program_name = argc > 0 ? argv[0] : "quavrel";
    proginfo(console_);
    if (argc < 2) usage(config_.program_name);

    input_ = parse_args(argc, argv, header_, config_, bs_, console_);
    print_config(header_, config_, console_);
    hdr_to_frps(frame_info_, vbr_enabled(config_.glopts), console_);

    while (input_->get_audio(w_->buffer, frame_info_.channels, config_.glopts.downmix) != 0) {
        ++frame_num_;
        if (frame_num_ % 10 == 0) console_.err("[%4u]\r", static_cast<unsigned>(frame_num_));
        console_.flush_err();
        encode_frame();
    }

    bs_.close_bit_stream_w();
    if (frame_num_ > 0) {
        const double frames = frame_num_;
        // At 48 kHz, 4608 bits per frame are 576 slots and 4.00 bits per sample, and 4 times 48
        // gives 192 kbps.
        const double bps = static_cast<double>(bits_sent_) / (1152.0 * frames);
        console_.out("Avg slots/frame = %.3f; b/smp = %.2f; bitrate = %.3f kbps\n",
                     static_cast<double>(bits_sent_) / (8.0 * frames), bps,
                     bps * s_freq[header_.id][header_.sampling_frequency]);
    } else {
        console_.out("Avg slots/frame = %.3f; b/smp = %.2f; bitrate = %.3f kbps\n", 0.0, 0.0, 0.0);
    }
    if (!input_->close()) {
        console_.out("Could not close \"%s\".\n", config_.input_name.c_str());
        return 2;
    }
    console_.out("\nDone\n");
    return 0;
}

}  // namespace quavrel
