// Command line: options, banner, usage text and the configuration report.
#pragma once

#include <memory>
#include <string>

#include "format/common.h"
#include "input/get_audio.h"
#include "output/bitstream.h"
#include "output/console.h"

namespace quavrel {

// Everything the command line configures besides the frame header.
struct RunConfig {
    std::string program_name;
    std::string input_name;
    std::string output_name;
    int psy_model = 1;
    EncoderOptions glopts;
};

void proginfo(Console& console);

// Throws the usage text (error stream, exit code 1).
[[noreturn]] void usage(const std::string& program_name);

// `name` with its extension replaced by (or, without one, extended by) `ext`.
std::string new_ext(const std::string& name, const std::string& ext);

// Leading white space, optional sign and decimal digits; 0 when there are none.
int read_int(const std::string& s);

// Reads the options into `config` and the header, opens and recognises the
// input, fixes the bitrate for the input's MPEG version and creates the output
// with `bs`. Returns the open input.
std::unique_ptr<AudioInput> parse_args(int argc, const char* const* argv, FrameHeader& header,
                                       RunConfig& config, BitStream& bs, Console& console);

void print_config(const FrameHeader& header, const RunConfig& config, Console& console);

}  // namespace quavrel
