#include "frontend/encoder.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "coding/crc.h"
#include "coding/encode.h"
#include "output/mem.h"

namespace quavrel {

namespace {
const float kSnrDefault[SBLIMIT] = {30, 17, 16, 10, 3,   12,  8,   2.5, 5,   5,   6,
                                    6,  5,  6,  10, 6,   -4,  -10, -21, -30, -42, -55,
                                    -68, -75, -75, -75, -75, -75, -91, -107, -110, -108};
}  // namespace

Encoder::Encoder(Console& console)
    : console_(console), psy1_(console), psy2_(console), w_(mem_alloc<WorkArrays>("sb_sample")) {
    for (int ch = 0; ch < MAX_CHANNELS; ++ch) std::memcpy(w_->snrdef[ch], kSnrDefault, sizeof kSnrDefault);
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
    if (o.quick_mode == 1 && ++psycount_ % o.quick_interval != 0) return use_defaults();

    if (config_.psy_model == 1) {
        psy1_.psycho_i(w.buffer, w.max_sc, w.ltmin, frame_info_);
    } else {
        const double rate =
            static_cast<double>(static_cast<float>(s_freq[header_.id][header_.sampling_frequency])) * 1000.0;
        for (int ch = 0; ch < channels; ++ch) {
            psy2_.psycho_ii(w.buffer[ch], w.psy_history[ch], ch, w.psy_smr, rate);
            for (int sb = 0; sb < SBLIMIT; ++sb) w.ltmin[ch][sb] = w.psy_smr[sb];
        }
    }
    if (o.quick_mode == 1)
        for (int ch = 0; ch < channels; ++ch)
            for (int sb = 0; sb < SBLIMIT; ++sb) w.snrdef[ch][sb] = static_cast<float>(w.ltmin[ch][sb]);
}

void Encoder::encode_frame() {
    WorkArrays& w = *w_;
    FrameInfo& fi = frame_info_;
    const int channels = fi.channels;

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
    if (fi.configured_mode == MPG_MD_JOINT_STEREO) {
        combine_LR(w.sb_sample, w.j_sample, fi.sblimit);
        scale_factor_calc(&w.j_sample, &w.j_scale, 1, fi.sblimit);
    }
    fill_ltmin();
    transmission_pattern(w.scalar, w.scfsi, fi);
    main_bit_allocation(w.ltmin, w.scfsi, w.bit_alloc, &bits_available, fi, config_.glopts, budget_);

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

namespace {

// The signal that asked the run to stop (SIGINT, SIGTERM), 0 while none did.
volatile std::sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int signal) { g_stop_signal = signal; }

// While encoding, SIGINT and SIGTERM end the run after the frame in progress,
// so the output holds whole frames only. A second signal ends it at once.
class StopSignals {
public:
    StopSignals() {
        g_stop_signal = 0;
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART | SA_RESETHAND;
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
    }
    ~StopSignals() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    static int caught() { return g_stop_signal; }

private:
    struct sigaction old_int_ {}, old_term_ {};
};

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// h:mm:ss, or h:mm:ss.mmm with `millis`.
std::string clock_text(double seconds, bool millis) {
    if (!(seconds >= 0)) seconds = 0;
    const auto ms = static_cast<unsigned long long>(seconds * 1000.0 + 0.5);
    const unsigned long long s = ms / 1000;
    std::string t = format("%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    if (millis) t += format(".%03llu", ms % 1000);
    return t;
}

#ifdef QUAVREL_CBR
constexpr const char* kProgramName = "quavrel-cbr";
#else
constexpr const char* kProgramName = "quavrel";
#endif

}  // namespace

void Encoder::set_up() {
    const std::string& prog = config_.program_name;
    // Every refusal of the run comes before the output is emptied: a refused
    // run leaves an existing file as it was.
    if (config_.output_name.empty()) {
        if (names_standard_input(config_.input_name))
            throw FatalError(Stream::Err, 1,
                             format("%s: reading standard input needs an output name\n", prog.c_str()) +
                                 usage_text(prog));
        config_.output_name = new_ext(config_.input_name, ".mp2");
    }
    // A stream written to standard output must not get the report mixed into it.
    if (is_standard_output(config_.output_name)) console_.move_out_to_err();

    // Recognition may change the MPEG version, so the bitrate is looked up after it.
    input_ = std::make_unique<AudioInput>(config_.input_name, header_, console_);
    const EncoderOptions& o = config_.glopts;
    const int kbps = config_.requested_bitrate != 0 ? config_.requested_bitrate : bitrate[header_.id][10];
    header_.bitrate_index = BitrateIndex(kbps, header_.id, console_);
    if (header_.bitrate_index < 0) usage(prog);
    if (header_.id == 1 && header_.mode == MPG_MD_MONO && !vbr_enabled(o) && kbps > 192)
        fatal(Stream::Err, 1,
              "%s: %d kbps is not allowed for a single-channel stream; use one of "
              "32, 48, 56, 64, 80, 96, 112, 128, 160, 192\n",
              prog.c_str(), kbps);

    std::error_code ec;
    if (std::filesystem::equivalent(config_.input_name, config_.output_name, ec) && !ec)
        fatal(Stream::Out, 1, "Output file \"%s\" is the input file; refusing to overwrite it.\n",
              config_.output_name.c_str());
    output_.open(config_.output_name);

    print_config(header_, config_, console_);
    hdr_to_frps(frame_info_, vbr_enabled(o), console_);
    if (o.psy_enabled) {
        if (config_.psy_model == 1)
            psy1_.prepare(header_);
        else
            psy2_.prepare(static_cast<double>(static_cast<float>(s_freq[header_.id][header_.sampling_frequency])) *
                          1000.0);
    }

    output_.begin();
    bs_.open_stream(output_.release(), config_.output_name, 4096, true);
}

void Encoder::show_progress() {
    if (!progress_tty_) {
        console_.err("[%4llu]\r", static_cast<unsigned long long>(frame_num_));
        return;
    }
    const double now = now_seconds();
    if (now - shown_ < 0.2) return;  // a terminal need not show every tenth frame
    shown_ = now;
    const double elapsed = now - started_;
    const double audio = static_cast<double>(frame_num_) * FRAME_SAMPLES /
                         (s_freq[header_.id][header_.sampling_frequency] * 1000.0);
    std::string line = format("[%4llu]", static_cast<unsigned long long>(frame_num_));
    const uint64_t expected = input_->info().expected;
    if (expected > 0)
        line += format(" %3.0f%%", std::min(100.0, 100.0 * static_cast<double>(input_->values_read()) /
                                                        static_cast<double>(expected)));
    line += "  " + clock_text(elapsed, false) + " elapsed";
    if (elapsed > 0) line += format("  %.1fx real time", audio / elapsed);
    console_.err("%s   \r", line.c_str());
}

void Encoder::print_statistics() {
    if (frame_num_ > 0) {
        const double frames = static_cast<double>(frame_num_);
        const double bps = static_cast<double>(bits_sent_) / (1152.0 * frames);
        console_.out("Avg slots/frame = %.3f; b/smp = %.2f; bitrate = %.3f kbps\n",
                     static_cast<double>(bits_sent_) / (8.0 * frames), bps,
                     bps * s_freq[header_.id][header_.sampling_frequency]);
    } else {
        console_.out("Avg slots/frame = %.3f; b/smp = %.2f; bitrate = %.3f kbps\n", 0.0, 0.0, 0.0);
    }
    const double seconds =
        static_cast<double>(samples_read_) / (s_freq[header_.id][header_.sampling_frequency] * 1000.0);
    console_.out("Encoded %s of audio in %llu frames; %llu bytes written\n", clock_text(seconds, true).c_str(),
                 static_cast<unsigned long long>(frame_num_), static_cast<unsigned long long>(bits_sent_ / 8));
}

int Encoder::run(int argc, const char* const* argv) {
    config_.program_name = argc > 0 ? argv[0] : "quavrel";
    const CommandLine cl = read_command_line(argc, argv, header_, config_);
    if (cl.help) {
        console_.print(Stream::Out, usage_text(config_.program_name));
        return 0;
    }
    if (cl.version) {
        console_.out("%s %s\n", kProgramName, program_version());
        return 0;
    }
    proginfo(console_);
    if (argc < 2) usage(config_.program_name);
    console_.print(Stream::Err, cl.messages);
    if (cl.error || config_.input_name.empty()) usage(config_.program_name);
    set_up();

    progress_tty_ = isatty(fileno(console_.err_file())) == 1;
    started_ = now_seconds();
    const StopSignals signals;
    try {
        unsigned values;
        while (StopSignals::caught() == 0 &&
               (values = input_->get_audio(w_->buffer, frame_info_.channels, config_.glopts.downmix)) != 0) {
            ++frame_num_;
            if (frame_num_ % 10 == 0) show_progress();
            console_.flush_err();
            encode_frame();
            samples_read_ = input_->values_read() / (values / FRAME_SAMPLES);
        }
    } catch (const FatalError&) {
        // The frames before the failure are whole: keep them.
        try {
            bs_.close_bit_stream_w();
        } catch (const FatalError&) {
        }
        throw;
    }

    bs_.close_bit_stream_w();
    print_statistics();
    if (const int signal = StopSignals::caught()) {
        console_.err("Interrupted by signal %d: the output ends with frame %llu.\n", signal,
                     static_cast<unsigned long long>(frame_num_));
        return 128 + signal;
    }
    if (!input_->close()) {
        console_.out("Could not close \"%s\".\n", config_.input_name.c_str());
        return 2;
    }
    console_.out("\nDone\n");
    return 0;
}

}  // namespace quavrel
