#include "run.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <cmath>
#include <string>

namespace quavrel::app {

namespace {

// The signal that asked the run to stop (SIGINT, SIGTERM), 0 while none did.
volatile std::sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int signal) { g_stop_signal = signal; }

// While encoding, SIGINT and SIGTERM end the run after the frame in progress,
// so the output holds whole frames only. A second signal ends it at once.
// Reads are not restarted: a signal also ends a wait for input.
class StopSignals {
public:
    StopSignals() {
        g_stop_signal = 0;
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND;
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

// The stop signals held back on this thread while it is inside the encoder:
// the threads the encoder starts inherit the mask, so a signal always reaches
// the thread that reads the input.
class HoldStopSignals {
public:
    // Only an encoder with threads needs it (two system calls a frame).
    explicit HoldStopSignals(bool hold) : hold_(hold) {
        if (!hold_) return;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~HoldStopSignals() {
        if (hold_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    HoldStopSignals(const HoldStopSignals&) = delete;
    HoldStopSignals& operator=(const HoldStopSignals&) = delete;

private:
    bool hold_;
    sigset_t old_;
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

// The legal bitrates of a rate's MPEG version, for the message that refuses another.
const char* bitrate_list(long rate) {
    return mpeg1_rate(rate) ? "32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384"
                            : "8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160";
}

std::string khz_text(long rate) {
    return format("%g", static_cast<double>(rate) / 1000.0);  // 16, 22.05, 44.1
}

}  // namespace


Run::Run(Console& console) : console_(console) {}

Run::~Run() {
    quavrel_encoder_destroy(encoder_);
    if (out_) std::fclose(out_);
}

void Run::on_message(void* self, int level, const char* text) {
    Run& p = *static_cast<Run*>(self);
    // The library's texts have no line break of their own: one line each.
    if (level != QUAVREL_MESSAGE_NOTICE) {
        p.console_.err("%s\n", text);
        // Where to look for a table that could not be opened (only a
        // directory named by MPEGTABLES is read).
        if (std::strncmp(text, "OpenTable:", 10) == 0 && !p.table_dir_.empty())
            p.console_.err("Check %s directory '%s'\n", "MPEGTABLES", p.table_dir_.c_str());
    } else if (std::strncmp(text, "absthr[][]", 10) != 0) {  // a developer's detail of model 2
        p.console_.out("%s\n", text);
    }
}

void Run::on_pad(void* self, const quavrel_frame_info*, uint8_t* bytes, size_t size) {
    static_cast<Run*>(self)->pad_->fill(bytes, size);
}

void Run::note_peaks(const PcmFrame& frame, size_t n) {
    const size_t channels = static_cast<size_t>(input_channels_);
    // Each message carries 24 ms: a 48 kHz frame, or half of a 24 kHz one.
    const size_t parts = header_.rate == 24000 ? 2 : 1;
    for (size_t part = 0; part < parts; ++part) {
        int peak[2] = {0, 0};
        const size_t from = n * part / parts, to = n * (part + 1) / parts;
        for (size_t i = from; i < to; ++i)
            for (size_t c = 0; c < std::min<size_t>(channels, 2); ++c) {
                const size_t k = i * channels + c;
                const double v = frame.is_s32     ? static_cast<double>(frame.s32[k]) / 65536.0
                                 : frame.is_float ? static_cast<double>(frame.f32[k]) * 32768.0
                                                  : static_cast<double>(frame.s16[k]);
                peak[c] = std::max(peak[c], static_cast<int>(std::min(32767.0, std::fabs(v))));
            }
        if (channels == 1) peak[1] = peak[0];
        zmq_->add_peaks(peak[0], peak[1]);
    }
}

void Run::pace(uint64_t given) {
    const double now = now_seconds();
    if (paced_from_ < 0) paced_from_ = now;
    const double due = paced_from_ + static_cast<double>(given) / static_cast<double>(input_rate_);
    if (due > now) std::this_thread::sleep_for(std::chrono::duration<double>(due - now));
}

int Run::on_frame(void* self, const uint8_t* bytes, size_t size) {
    Run& p = *static_cast<Run*>(self);
    if (p.zmq_) {
        p.bytes_written_ += size;
        if (p.zmq_->send_frame(bytes, size)) return 0;
        p.write_errno_ = errno;
        return -1;
    }
    p.pending_.insert(p.pending_.end(), bytes, bytes + size);
    p.pending_ends_.push_back(p.pending_.size());
    p.bytes_written_ += size;
    if ((p.flush_each_frame_ || p.pending_.size() >= kWriteBlock) && !p.drain()) return -1;
    return 0;
}

bool Run::drain() {
    const int fd = fileno(out_);
    size_t done = 0;
    bool ok = true;
    while (done < pending_.size()) {
        const ssize_t n = ::write(fd, pending_.data() + done, pending_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            write_errno_ = n < 0 ? errno : EIO;
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // The frames that reached the file whole.
    size_t whole = 0, frames = 0;
    for (const size_t end : pending_ends_) {
        if (end > done) break;
        whole = end;
        ++frames;
    }
    whole_bytes_ += whole;
    whole_frames_ += frames;
    partial_bytes_ = done - whole;
    pending_.clear();
    pending_ends_.clear();
    return ok;
}

void Run::write_failed(int err) {
    std::string cut;
    if (out_) {
        // A regular file keeps the frames that reached it whole, so that what
        // is left decodes.
        const int fd = fileno(out_);
        struct stat st;
        if (partial_bytes_ > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            const off_t end = lseek(fd, 0, SEEK_CUR) - static_cast<off_t>(partial_bytes_);
            if (end >= 0 && ftruncate(fd, end) == 0)
                cut = format("; the file was cut back to its last whole frame (%llu frames, %llu bytes)",
                             static_cast<unsigned long long>(whole_frames_),
                             static_cast<unsigned long long>(whole_bytes_));
        }
        std::fclose(out_);
    }
    out_ = nullptr;
    fatal(Stream::Err, 1, "Could not write \"%s\": %s%s\n", config_.output_name.c_str(),
          err ? std::strerror(err) : "write error", cut.c_str());
}

void Run::set_up() {
    const std::string& prog = config_.program_name;
    // Every refusal of the run comes before the output is emptied: a refused
    // run leaves an existing file as it was.
    if (config_.output_name.empty()) {
        if (names_standard_input(config_.input_name))
            throw FatalError(Stream::Err, 1,
                             format("%s: reading standard input needs an output name\n", prog.c_str()) +
                                 usage_text(prog));
        config_.output_name = replace_extension(config_.input_name, ".mp2");
    }
    // A stream written to standard output must not get the report mixed into it.
    if (is_standard_output(config_.output_name)) console_.move_out_to_err();

    // Recognition may change the MPEG version, so the bitrate is checked after it.
    input_ = std::make_unique<AudioInput>(config_.input_name, header_, console_, config_.raw);
    const EncodingOptions& o = config_.options;
    // A two-channel file is mixed down whenever one channel is coded; a file
    // known to hold one channel is never averaged pairwise.
    const int fc = input_->info().file_channels;
    const int coded = header_.mode == QUAVREL_MODE_MONO ? 1 : 2;
    const bool mix = coded != 2 && (fc == 2 || (o.downmix && fc != 1));
    input_channels_ = coded == 2 || mix ? 2 : 1;
    // More than two channels go to the library, which mixes them down.
    if (fc > 2) {
        input_channels_ = fc;
        config_.mixed_channels = fc;
    }
    // A rate the stream lacks (or another one asked for) is resampled.
    input_rate_ = header_.rate;
    // DAB: 48 kHz unless 24 kHz is chosen.
    const long stream_rate = config_.dab           ? (config_.stream_rate == 24000 ? 24000 : 48000)
                             : config_.stream_rate ? config_.stream_rate
                                                   : stream_rate_for(input_rate_);
    if (stream_rate != input_rate_) config_.input_rate = input_rate_;
    header_.rate = stream_rate;

    quavrel_settings s;
    quavrel_settings_init(&s);
    s.sample_rate = static_cast<int32_t>(header_.rate);
    s.input_channels = input_channels_;
    s.input_sample_rate = static_cast<int32_t>(input_rate_);
    s.mode = header_.mode;
    s.downmix = mix && fc <= 2 ? 1 : 0;
    s.bitrate = config_.requested_bitrate;
#ifndef QUAVREL_CBR
    s.vbr = o.vbr_mode;
    s.vbr_level = o.vbr_level;
#endif
    s.model = o.psy_enabled ? config_.psy_model : QUAVREL_MODEL_FIXED;
    // A negative interval acts like its absolute value.
    s.quick_interval = !o.quick_mode ? 0
                       : o.quick_interval == INT32_MIN ? INT32_MAX
                                                         : std::abs(o.quick_interval);
    s.emphasis = header_.emphasis;
    s.copyright = header_.copyright;
    s.original = header_.original;
    s.error_protection = header_.error_protection;
    s.padding = o.padding_enabled;
    s.improved = o.improved;
    s.threads = o.threads;
    if (config_.dab) {
        // DAB always has the CRC word and never padding.
        s.dab = 1;
        s.dab_pad_bytes = config_.pad_length;
        s.error_protection = header_.error_protection = 1;
        s.padding = config_.options.padding_enabled = 0;
        if (!config_.pad_socket.empty()) {
            s.ancillary = on_pad;
            s.ancillary_data = this;
        }
    }
    // The tables built into the library, unless MPEGTABLES names a directory.
    if (const char* env = std::getenv("MPEGTABLES"); env && *env) table_dir_ = env;
    s.table_directory = table_dir_.empty() ? nullptr : table_dir_.c_str();
    s.message = on_message;
    s.message_data = this;
    s.write = on_frame;
    s.write_data = this;

    const int kbps = quavrel_settings_bitrate(&s);
    if (kbps < 0)
        fatal(Stream::Err, 1, "BitrateIndex: %d is not a legal bitrate\nLegal bitrates at %s kHz: %s kbps\n",
              config_.requested_bitrate, khz_text(header_.rate).c_str(), bitrate_list(header_.rate));
    if (quavrel_settings_check(&s) == QUAVREL_ERROR_MONO_BITRATE)
        fatal(Stream::Err, 1,
              "%s: %d kbps is not allowed for a single-channel stream; use one of "
              "32, 48, 56, 64, 80, 96, 112, 128, 160, 192\n",
              prog.c_str(), kbps);

    if (s.model == 2 && !mpeg1_rate(header_.rate))
        fatal(Stream::Err, 255,
              "%s: psychoacoustic model 2 does not support %s kHz; it supports 32, 44.1 and 48 kHz (use -p 1)\n",
              prog.c_str(), khz_text(header_.rate).c_str());

    std::error_code ec;
    if (std::filesystem::equivalent(config_.input_name, config_.output_name, ec) && !ec)
        fatal(Stream::Err, 1, "Output file \"%s\" is the input file; refusing to overwrite it.\n",
              config_.output_name.c_str());
    if (is_zmq_address(config_.output_name)) {
        try {
            zmq_ = std::make_unique<ZmqOutput>(config_.output_name, header_.rate == 24000 && config_.dab);
        } catch (const std::runtime_error& x) {
            fatal(Stream::Err, 1, "Could not connect to \"%s\": %s\n", config_.output_name.c_str(), x.what());
        }
    } else {
        output_.open(config_.output_name);
    }

    print_config(header_, config_, kbps, console_);
    if (!config_.pad_socket.empty()) {
        const double frame_seconds = static_cast<double>(FRAME_SAMPLES) / static_cast<double>(header_.rate);
        try {
            pad_ = std::make_unique<PadClient>(config_.pad_socket, config_.pad_length, frame_seconds,
                                               [this](const std::string& text) { console_.err("%s\n", text.c_str()); });
        } catch (const std::runtime_error& x) {
            fatal(Stream::Err, 1, "%s: no PAD: %s\n", prog.c_str(), x.what());
        }
    }
    int error = QUAVREL_OK;
    encoder_ = quavrel_encoder_create(&s, &error);
    // The detail went through on_message.
    if (!encoder_) throw FatalError(Stream::Err, error == QUAVREL_ERROR_MODEL_RATE ? 255 : 1, "");

    // Input that holds no audio at all is refused before the output is emptied.
    first_ = std::make_unique<PcmFrame>();
    have_first_ = StopSignals::caught() == 0 && input_->read_frame(*first_, input_channels_) != 0;
    if (!have_first_) {
        if (const int signal = StopSignals::caught())
            throw FatalError(Stream::Err, 128 + signal,
                             format("Interrupted by signal %d before any audio came; \"%s\" is left as it was.\n",
                                    signal, config_.output_name.c_str()));
        fatal(Stream::Err, 1, "No audio in \"%s\": nothing to encode; \"%s\" is left as it was.\n",
              config_.input_name.c_str(), config_.output_name.c_str());
    }

    if (zmq_) return;
    output_.begin();
    out_ = output_.release();
    struct stat st;
    flush_each_frame_ = fstat(fileno(out_), &st) != 0 || !S_ISREG(st.st_mode);
}

void Run::show_progress() {
    if (!progress_tty_) {
        console_.progress(format("[%4llu]\r", static_cast<unsigned long long>(frame_num_)));
        return;
    }
    const double now = now_seconds();
    if (now - shown_ < 0.2) return;  // a terminal need not show every tenth frame
    shown_ = now;
    const double elapsed = now - started_;
    const double audio = static_cast<double>(frame_num_) * FRAME_SAMPLES / static_cast<double>(input_rate_);
    std::string line = format("[%4llu]", static_cast<unsigned long long>(frame_num_));
    const uint64_t expected = input_->info().expected;
    if (expected > 0)
        line += format(" %3.0f%%", std::min(100.0, 100.0 * static_cast<double>(input_->values_read()) /
                                                        static_cast<double>(expected)));
    line += "  " + clock_text(elapsed, false) + " elapsed";
    if (elapsed > 0) line += format("  %.1fx real time", audio / elapsed);
    console_.progress(line + "   \r");
}

void Run::print_statistics() {
    const uint64_t bits = bytes_written_ * 8;
    if (frame_num_ > 0) {
        const double frames = static_cast<double>(frame_num_);
        const double bps = static_cast<double>(bits) / (1152.0 * frames);
        console_.out("Avg slots/frame = %.3f; b/smp = %.2f; bitrate = %.3f kbps\n",
                     static_cast<double>(bits) / (8.0 * frames), bps, bps * static_cast<double>(header_.rate) / 1000.0);
    } else {
        console_.out("Avg slots/frame = %.3f; b/smp = %.2f; bitrate = %.3f kbps\n", 0.0, 0.0, 0.0);
    }
    const double seconds = static_cast<double>(samples_read_) / static_cast<double>(input_rate_);
    console_.out("Encoded %s of audio in %llu frames; %llu bytes written\n", clock_text(seconds, true).c_str(),
                 static_cast<unsigned long long>(frame_num_), static_cast<unsigned long long>(bytes_written_));
}

void Run::encode_all() {
    PcmFrame& frame = *first_;  // holds the first frame, read during the set-up
    bool have = have_first_;
    const uint64_t channels = static_cast<uint64_t>(input_channels_);
    uint64_t given = 0;  // sample frames handed to the encoder
    bool ended = false;  // a short frame was the input's last
    while (have) {
        ++frame_num_;
        if (frame_num_ % 10 == 0) show_progress();
        console_.flush_err();
        // Only the samples read: the encoder completes the last frame itself
        // and codes as many more as the signal's delay takes. A sample frame
        // cut short in its last channel keeps the zero the reader put there.
        const uint64_t read = (input_->values_read() + channels - 1) / channels;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(read - given, FRAME_SAMPLES));
        if (config_.realtime) pace(given);
        if (zmq_) note_peaks(frame, n);
        given += n;
        int64_t r = 0;
        {
            const HoldStopSignals hold(config_.options.threads != 1);
            r = frame.is_s32     ? quavrel_encode_s32(encoder_, frame.s32, n, nullptr, 0)
                : frame.is_float ? quavrel_encode_float(encoder_, frame.f32, n, nullptr, 0)
                                 : quavrel_encode_s16(encoder_, frame.s16, n, nullptr, 0);
        }
        if (r == QUAVREL_ERROR_WRITE) write_failed(write_errno_);
        if (r < 0) throw FatalError(Stream::Err, 1, "");  // the detail went through on_message
        samples_read_ = input_->values_read() / channels;
        // A short frame ends the input: its frames are coded now, before the
        // reader reports the end, as they were when the frame came whole.
        if (n < FRAME_SAMPLES) {
            finish();
            ended = true;
        }
        have = StopSignals::caught() == 0 && input_->read_frame(frame, input_channels_) != 0;
        if (ended) break;  // the reader gives nothing after a short frame
    }
    if (!ended) finish();
    // The statistics count the frames written, the delay's last one too.
    quavrel_timing timing;
    if (quavrel_encoder_timing(encoder_, &timing) == QUAVREL_OK) frame_num_ = timing.frames;
}

void Run::finish() {
    int64_t r = 0;
    {
        const HoldStopSignals hold(config_.options.threads != 1);
        r = quavrel_encoder_finish(encoder_, nullptr, 0);
    }
    if (r == QUAVREL_ERROR_WRITE || (!pending_.empty() && !drain())) write_failed(write_errno_);
    if (r < 0) throw FatalError(Stream::Err, 1, "");  // the detail went through on_message
}

int Run::execute(int argc, const char* const* argv) {
    config_.program_name = argc > 0 ? argv[0] : "quavrel";
    const CommandLine cl = read_command_line(argc, argv, header_, config_);
    if (cl.help || cl.version) {
        if (cl.help)
            console_.print(Stream::Out, usage_text(config_.program_name));
        else
            console_.out("%s %s\n", kProgramName, program_version());
        if (!console_.out_ok())
            fatal(Stream::Err, 1, "%s: could not write to standard output: %s\n", config_.program_name.c_str(),
                  std::strerror(errno));
        return 0;
    }
    print_banner(console_);
    if (argc < 2) usage(config_.program_name);
    console_.print(Stream::Err, cl.messages);
    if (cl.error || config_.input_name.empty()) usage(config_.program_name);
    // From here on a signal stops the run, also while it waits for input.
    const StopSignals signals;
    try {
        set_up();
    } catch (const FatalError& e) {
        // Stopped by a signal before the first frame: the signal's status.
        if (const int signal = StopSignals::caught()) throw FatalError(Stream::Err, 128 + signal, e.what());
        throw;
    }

    progress_tty_ = isatty(fileno(console_.err_file())) == 1;
    started_ = now_seconds();
    try {
        encode_all();
    } catch (const FatalError&) {
        // The frames before the failure are whole: keep them.
        if (out_ && !pending_.empty()) drain();
        if (out_) std::fclose(out_);
        out_ = nullptr;
        throw;
    }
    std::FILE* out = out_;
    out_ = nullptr;
    if (zmq_) {
        zmq_->close();
    } else {
        if (std::fflush(out) != 0) {
            const int err = errno;
            std::fclose(out);
            write_failed(err);
        }
        if (std::fclose(out) != 0) write_failed(errno);
    }

    print_statistics();
    if (const int signal = StopSignals::caught()) {
        console_.err("Interrupted by signal %d: the output ends with frame %llu.\n", signal,
                     static_cast<unsigned long long>(frame_num_));
        return 128 + signal;
    }
    if (!input_->close()) {
        console_.err("Could not close \"%s\".\n", config_.input_name.c_str());
        return 2;
    }
    console_.out("\nDone\n");
    return 0;
}

}  // namespace quavrel::app
