#include "frontend/program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace quavrel::app {

namespace {

// The signal that asked the run to stop (SIGINT, SIGTERM), 0 while none did.
volatile std::sig_atomic_t g_stop_signal = 0;

// Storing a flag is about all a signal handler may portably do; encode_all() polls it between
// frames.
void on_stop_signal(int signal) { g_stop_signal = signal; }

// While encoding, SIGINT and SIGTERM end the run after the frame in progress,
// so the output holds whole frames only. A second signal ends it at once.
class StopSignals {
public:
    StopSignals() {
        // A signal left over from an earlier run must not stop this one.
        g_stop_signal = 0;
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART resumes an interrupted read or write, so the frame in progress is not cut
        // short. SA_RESETHAND restores the default action on delivery, so the same signal sent
        // again ends the process.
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

// Useful for differences only: the steady clock does not jump when the system time is set.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// h:mm:ss, or h:mm:ss.mmm with `millis`.
std::string clock_text(double seconds, bool millis) {
    // Written as a negation so that NaN becomes 0 as well.
    if (!(seconds >= 0)) seconds = 0;
    // Rounding to milliseconds before splitting lets the carry reach the minutes: 59.9996 s
    // becomes 60000 ms and prints as 0:01:00.000.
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

#ifndef QUAVREL_TABLE_DIR
#define QUAVREL_TABLE_DIR "tables"
#endif
// The installed tables, relative to the installed programs.
#ifndef QUAVREL_INSTALLED_TABLES
#define QUAVREL_INSTALLED_TABLES "../share/quavrel/tables"
#endif

// Selects the hint that on_message() adds when a table cannot be opened.
enum TableDirKind { FROM_ENV, LOCAL, BESIDE };

// The directory of the running program, with its trailing slash; empty when unknown.
std::string program_directory() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink() neither terminates the text nor reports truncation, so a completely filled buffer
    // counts as unknown.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    std::string path(buf, static_cast<size_t>(n));
    // "/usr/bin/quavrel" gives "/usr/bin/". Without a slash, npos + 1 wraps to 0 and the result is
    // empty.
    return path.substr(0, path.rfind('/') + 1);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The table directory: $MPEGTABLES when set, else "tables" below the current
// directory, else the tables beside the program (those of its installation,
// or in the build tree those of the sources).
std::string table_directory(int& kind) {
    // A set variable wins without a check that the directory exists, even when it is empty.
    if (const char* env = std::getenv("MPEGTABLES")) {
        kind = FROM_ENV;
        return env;
    }
    kind = LOCAL;
    if (is_directory(QUAVREL_TABLE_DIR)) return QUAVREL_TABLE_DIR;
    const std::string here = program_directory();
    if (!here.empty())
        for (const char* dir : {QUAVREL_INSTALLED_TABLES, "tables"})
            if (is_directory(here + dir)) {
                kind = BESIDE;
                return here + dir;
            }
    // Nothing was found: the local name is returned with kind still LOCAL, so the hint on failure
    // points at the current directory.
    return QUAVREL_TABLE_DIR;
}

}  // namespace


Program::Program(Console& console) : console_(console) {}

Program::~Program() {
    // The encoder goes first because its callbacks use this object and out_.
    quavrel_encoder_destroy(encoder_);
    if (out_) std::fclose(out_);
}

void Program::on_message(void* self, int level, const char* text) {
    Program& p = *static_cast<Program*>(self);
    if (level == QUAVREL_MESSAGE_WARNING) {
        // Passed as an argument, not as the format, so a percent sign in the text is printed as it
        // is.
        p.console_.err("%s", text);
        // Where to look for a table that could not be opened.
        if (std::strncmp(text, "OpenTable:", 10) == 0) {
            // The wording follows how the directory was found; an absolute path must not be shown
            // with "./" in front.
            if (p.table_dir_kind_ == FROM_ENV)
                p.console_.err("Check %s directory '%s'\n", "MPEGTABLES", p.table_dir_.c_str());
            else if (p.table_dir_kind_ == BESIDE || p.table_dir_[0] == '/')
                p.console_.err("Check directory '%s' or setenv %s\n", p.table_dir_.c_str(), "MPEGTABLES");
            else
                p.console_.err("Check local directory './%s' or setenv %s\n", p.table_dir_.c_str(), "MPEGTABLES");
        }
    } else {
        p.console_.out("%s", text);
    }
}

int Program::on_frame(void* self, const uint8_t* bytes, size_t size) {
    Program& p = *static_cast<Program*>(self);
    // The flush is attempted only after a complete write, and only for outputs that are not
    // regular files.
    if (std::fwrite(bytes, 1, size, p.out_) != size || (p.flush_each_frame_ && std::fflush(p.out_) != 0)) {
        // Kept at once, since later calls may change errno before encode_all() reports the
        // failure.
        p.write_errno_ = errno;
        return -1;
    }
    p.bytes_written_ += size;
    return 0;
}

// Does not return. Zero for `err` means the cause is unknown and prints a general text.
void Program::write_failed(int err) {
    if (out_) std::fclose(out_);
    out_ = nullptr;
    fatal(Stream::Err, 1, "Could not write \"%s\": %s\n", config_.output_name.c_str(),
          err ? std::strerror(err) : "write error");
}

void Program::set_up() {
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

    // Recognition may change the MPEG version, so the bitrate is checked after it.
    input_ = std::make_unique<AudioInput>(config_.input_name, header_, console_);
    const ProgramOptions& o = config_.glopts;
    // A two-channel file is mixed down whenever one channel is coded; a file
    // known to hold one channel is never averaged pairwise.
    const int fc = input_->info().file_channels;
    const int coded = header_.mode == MPG_MD_MONO ? 1 : 2;
    const bool mix = coded != 2 && (fc == 2 || (o.downmix && fc != 1));
    input_channels_ = coded == 2 || mix ? 2 : 1;
    // More than two channels go to the library, which mixes them down.
    if (fc > 2) {
        input_channels_ = fc;
        config_.mixed_channels = fc;
    }
    // A rate the stream lacks (or another one asked for) is resampled.
    input_rate_ = header_.rate;
    const long stream_rate = config_.stream_rate ? config_.stream_rate : stream_rate_for(input_rate_);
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
    table_dir_ = table_directory(table_dir_kind_);
    s.table_directory = table_dir_.c_str();
    s.message = on_message;
    s.message_data = this;
    s.write = on_frame;
    s.write_data = this;

    const int kbps = quavrel_settings_bitrate(&s);
    if (kbps < 0) {
        console_.err("BitrateIndex: %d is not a legal bitrate\n", config_.requested_bitrate);
        usage(prog);
    }
    if (quavrel_settings_check(&s) == QUAVREL_ERROR_MONO_BITRATE)
        fatal(Stream::Err, 1,
              "%s: %d kbps is not allowed for a single-channel stream; use one of "
              "32, 48, 56, 64, 80, 96, 112, 128, 160, 192\n",
              prog.c_str(), kbps);

    std::error_code ec;
    if (std::filesystem::equivalent(config_.input_name, config_.output_name, ec) && !ec)
        fatal(Stream::Out, 1, "Output file \"%s\" is the input file; refusing to overwrite it.\n",
              config_.output_name.c_str());
    output_.open(config_.output_name);

    print_config(header_, config_, kbps, console_);
    int error = QUAVREL_OK;
    encoder_ = quavrel_encoder_create(&s, &error);
    // The detail went through on_message.
    if (!encoder_) throw FatalError(Stream::Out, error == QUAVREL_ERROR_MODEL_RATE ? 255 : 1, "");

    output_.begin();
    out_ = output_.release();
    struct stat st;
    flush_each_frame_ = fstat(fileno(out_), &st) != 0 || !S_ISREG(st.st_mode);
}

void Program::show_progress() {
    if (!progress_tty_) {
        console_.err("[%4llu]\r", static_cast<unsigned long long>(frame_num_));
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
    console_.err("%s   \r", line.c_str());
}

void Program::print_statistics() {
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

void Program::encode_all() {
    PcmFrame frame;
    uint64_t before = 0;
    while (StopSignals::caught() == 0 && input_->get_audio(frame, input_channels_) != 0) {
        ++frame_num_;
        if (frame_num_ % 10 == 0) show_progress();
        console_.flush_err();
        // A short last frame goes into a resampler as it is, so that no
        // silence is resampled into the stream; the encoder completes the
        // stream's own last frame.
        size_t frames = FRAME_SAMPLES;
        if (config_.input_rate != 0) {
            const uint64_t got = input_->values_read() - before;
            const auto nc = static_cast<uint64_t>(input_channels_);
            frames = static_cast<size_t>(std::min<uint64_t>(FRAME_SAMPLES, (got + nc - 1) / nc));
        }
        before = input_->values_read();
        const int64_t r = frame.is_float ? quavrel_encode_float(encoder_, frame.f32, frames, nullptr, 0)
                                         : quavrel_encode_s16(encoder_, frame.s16, frames, nullptr, 0);
        if (r == QUAVREL_ERROR_WRITE) write_failed(write_errno_);
        if (r < 0) throw FatalError(Stream::Out, 1, "");  // the detail went through on_message
        samples_read_ = input_->values_read() / static_cast<unsigned>(input_channels_);
    }
    // Every frame was whole: nothing is left to code.
    if (quavrel_encoder_finish(encoder_, nullptr, 0) == QUAVREL_ERROR_WRITE) write_failed(write_errno_);
}

int Program::run(int argc, const char* const* argv) {
    config_.program_name = argc > 0 ? argv[0] : "quavrel";
    // Parsing prints nothing, so help and version can answer without the banner.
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
    // The refusals are shown before usage(), which throws.
    console_.print(Stream::Err, cl.messages);
    if (cl.error || config_.input_name.empty()) usage(config_.program_name);
    set_up();

    progress_tty_ = isatty(fileno(console_.err_file())) == 1;
    started_ = now_seconds();
    // Installed after set_up(), so a signal during set-up still acts as before. The old handlers
    // return when run() is left.
    const StopSignals signals;
    try {
        encode_all();
    } catch (const FatalError&) {
        // The frames before the failure are whole: keep them.
        if (out_) std::fclose(out_);
        // The destructor would otherwise close the file a second time.
        out_ = nullptr;
        throw;
    }
    std::FILE* out = out_;
    // Cleared first, so neither write_failed() nor the destructor touches a stream that is closed
    // here.
    out_ = nullptr;
    if (std::fflush(out) != 0) {
        // Saved because fclose() may overwrite errno.
        const int err = errno;
        std::fclose(out);
        write_failed(err);
    }
    if (std::fclose(out) != 0) write_failed(errno);

    print_statistics();
    if (const int signal = StopSignals::caught()) {
        console_.err("Interrupted by signal %d: the output ends with frame %llu.\n", signal,
                     static_cast<unsigned long long>(frame_num_));
        // The shell convention: SIGINT (2) gives 130 and SIGTERM (15) gives 143.
        return 128 + signal;
    }
    if (!input_->close()) {
        console_.out("Could not close \"%s\".\n", config_.input_name.c_str());
        return 2;
    }
    console_.out("\nDone\n");
    return 0;
}

}  // namespace quavrel::app
