// Command line: options, banner, usage text and the configuration report.
#pragma once

#include <string>

#include "console.h"
#include "input/sample_format.h"
#include "input/stream_header.h"

namespace quavrel::app {

// The options record of the run.
struct EncodingOptions {
    int psy_enabled = 1;
    int padding_enabled = 1;
    int quick_mode = 0;
    int quick_interval = 10;
    int downmix = 0;
    int improved = 0;  // -x
    int threads = 1;   // -j
#ifndef QUAVREL_CBR
    int vbr_mode = 0;
    int vbr_level = 0;
#endif
};

// Everything the command line configures besides the stream header.
struct RunConfig {
    std::string program_name;
    std::string input_name;
    std::string output_name;
    int psy_model = 1;
    int requested_bitrate = 0;  // kbps; 0 = none given
    long stream_rate = 0;       // Hz of the stream (--stream-rate); 0 = by the input's rate
    // Set once the input is known, for the report.
    long input_rate = 0;        // Hz of the input, when it is resampled
    int mixed_channels = 0;     // channels of the input, when more than two are mixed down
    EncodingOptions options;
    RawFormat raw;              // how headerless input stores its samples
    // DAB mode (--dab, --pad-length, --pad-socket) and --realtime.
    bool dab = false;
    int pad_length = 0;         // bytes of X-PAD and F-PAD; 0: F-PAD only
    std::string pad_socket;     // the PAD encoder's identifier; empty: none
    bool realtime = false;      // a file's input paced at real time
};

// The PAD length with a PAD encoder when none is given.
constexpr int kDefaultPadLength = 58;

// What reading the words gave besides the configuration.
struct CommandLine {
    bool error = false;    // an option or word was refused
    bool help = false;     // --help came before any error
    bool version = false;  // --version came before any error
    std::string messages;  // the error-stream text of the refusals, in order
};

// The program's version, set by the build.
const char* program_version();

void print_banner(Console& console);

// The usage text.
std::string usage_text(const std::string& program_name);

// Throws the usage text (error stream, exit code 1).
[[noreturn]] void usage(const std::string& program_name);

// `name` with its extension replaced by (or, without one, extended by) `ext`.
std::string replace_extension(const std::string& name, const std::string& ext);

// A whole word as a decimal integer: optional sign and digits only, within
// the range of int. False for anything else (empty, trailing letters, ...).
bool parse_int(const std::string& s, int& out);

// Reads the option words into `config` and the header, touching no file and
// printing nothing: refusals are collected in the result.
CommandLine read_command_line(int argc, const char* const* argv, StreamHeader& header, RunConfig& config);

// The stream's rate for an input at `rate` Hz: a supported rate at or above
// it, which keeps its whole band (the lowest whole multiple of it, else the
// lowest); above 48 kHz, 44.1 kHz for multiples of 44.1 kHz and 48 kHz for
// the others.
long stream_rate_for(long rate);

// The configuration report; `kbps` is the bitrate the stream uses.
void print_config(const StreamHeader& header, const RunConfig& config, int kbps, Console& console);

}  // namespace quavrel::app
