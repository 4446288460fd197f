/*
 * Turns the argument words into frame header fields and run settings, opens the input and output,
 * and prints the resulting configuration. parse_args walks the words once, from left to right, so
 * where two options set the same field the later one wins. A bad word prints its complaint and
 * sets a flag, and the walk then ends in usage, which throws rather than returns. After the walk
 * the order of steps matters: the input is recognised first, then the bitrate is checked against
 * the MPEG version, and the output is opened last. print_config relies on the table indices
 * settled there.
 */
#include "frontend/cli.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#ifndef QUAVREL_HOMEPAGE
// A build may define its own value, but it has to be a string literal, because proginfo joins it
// to the literals on either side.
#define QUAVREL_HOMEPAGE "https://quavrel.example.org"
#endif

namespace quavrel {

// The banner goes to the error stream, which keeps it out of an encoded stream sent to standard
// output.
void proginfo(Console& console) {
    console.err("\nquavrel version 0.2g (" QUAVREL_HOMEPAGE ")\n");
    console.err("MPEG Audio Layer II encoder\n\n");
}

// Builds the whole text first and throws it as the message of a FatalError, so the catcher does
// the printing and takes the exit code from it. Callers depend on this never returning: parse_args
// has no other exit after a bad option.
void usage(const std::string& program_name) {
    std::string u;
    u += "usage: \n";
    u += format("\t%s [options] <input> <output>\n\n", program_name.c_str());
    u += "Options:\n";
    u += "Input\n";
    // The defaults shown here are written out by hand, and the matching values are set at the top
    // of parse_args, so a change to one needs the same change in the other.
    u += format("\t-s sfrq  input smpl rate in kHz   (dflt %4.1f)\n", 44.1);
    u += "\t-a       downmix from stereo to mono\n";
    u += "Output\n";
    u += format("\t-m mode  channel mode : s/d/j/m   (dflt %4c)\n", 'j');
    u += format("\t-p psy   psychoacoustic model 1/2 (dflt %4u)\n", 1u);
    u += "\t-b br    total bitrate in kbps    (dflt 192)\n";
#ifndef QUAVREL_CBR
    u += "\t-v lev   vbr mode\n";
#endif
    u += "Operation\n";
    u += "\t-f       fast mode (turns off psy model)\n";
    u += "\t-q num   quick mode. only calculate psy model every num frames\n";
    u += "\t-x       improved coding decisions (better sound, same bitrate)\n";
    u += "Misc\n";
    u += format("\t-d emp   de-emphasis n/5/c        (dflt %4c)\n", 'n');
    u += "\t-c       mark as copyright\n";
    u += "\t-o       mark as original\n";
    u += "\t-e       add error protection\n";
    u += "\t-r       force padding bit/frame off\n";
    u += "Files\n";
    u += "\tinput    input sound file. (WAV,AIFF,PCM or use '/dev/stdin')\n";
    u += "\toutput   output bit stream of encoded audio\n";
    u += "\n\tAllowable bitrates for 16, 22.05 and 24kHz sample input\n";
    u += "\t8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160\n";
    u += "\n\tAllowable bitrates for 32, 44.1 and 48kHz sample input\n";
    u += "\t32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320\n";
    throw FatalError(Stream::Err, 1, u);
}

// Searches backwards for the last dot and stops at a path separator, so a dot in a directory name
// is not taken for an extension: with ".mp2", "a/x.wav" gives "a/x.mp2", while "a.b/x" gives
// "a.b/x.mp2".
std::string new_ext(const std::string& name, const std::string& ext) {
    for (size_t i = name.size(); i-- > 0;) {
        const char c = name[i];
        if (c == '/' || c == ':' || c == '\\') break;
        if (c == '.') return name.substr(0, i) + ext;
    }
    return name + ext;
}

// Stops at the first character that is not a digit, without reporting it: "12x" gives 12 and "x"
// gives 0. Callers that must refuse such input have to check the result themselves, as -p does
// with its range.
int read_int(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long long v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        // The cap also keeps the multiplication by ten from overflowing on long input. It is one
        // above the largest int so that a negative number can still reach -2147483648; the
        // positive case is trimmed after the sign is applied, so "9999999999" gives 2147483647.
        if (v > 2147483648LL) v = 2147483648LL;  // saturate, like any out-of-range value
    }
    if (negative) v = -v;
    if (v > 2147483647LL) v = 2147483647LL;
    return static_cast<int>(v);
}

namespace {

// Rate in Hz from a value in kHz, as single precision times 1000, rounded.
long rate_from_khz(const std::string& value) {
    const double khz = std::strtod(value.c_str(), nullptr);
    // The added 0.5 makes the truncating cast below round to the nearest Hz. For "44.1" single
    // precision holds slightly less than 44.1, the product is about 44099.998, and the sum of
    // about 44100.498 is cut to 44100.
    const double hz = static_cast<double>(static_cast<float>(khz)) * 1000.0 + 0.5;
    // Outside the range of long no rate can match; report the largest.
    if (std::isnan(hz)) return -1;
    // Converting a double that does not fit the integer type is undefined, so both limits lie just
    // inside the range of a 64-bit long.
    if (hz >= 9.2e18) return LONG_MAX;
    if (hz <= -9.2e18) return LONG_MIN;
    return static_cast<long>(hz);
}

// Compares the files themselves, not the spelling of the names, so links and different paths to
// one file count as the same. A failed lookup, such as for an output that does not exist yet,
// counts as different.
bool same_file(const std::string& a, const std::string& b) {
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
}

}  // namespace

std::unique_ptr<AudioInput> parse_args(int argc, const char* const* argv, FrameHeader& header,
                                       RunConfig& config, BitStream& bs, Console& console) {
    // A reference into config, so program_name has to be filled in before the call for the
    // messages to carry it.
    const std::string& prog = config.program_name;
    header.layer = 2;
    header.mode = MPG_MD_JOINT_STEREO;
    header.mode_extension = 2;
    header.emphasis = header.copyright = header.original = header.error_protection = 0;
    config.psy_model = 1;
    header.sampling_frequency = SmpFrqIndex(44100, &header.id, console);
    int requested_bitrate = 0;
    bool err = false;
    EncoderOptions& o = config.glopts;

    // The walk ends after the first word with an error, though the remaining letters of that word
    // are still handled.
    for (int i = 1; i < argc && !err; ++i) {
        const std::string word = argv[i];
        if (word.empty() || word[0] != '-') {
            // An empty word leaves a name still to be given.
            if (config.input_name.empty()) {
                config.input_name = word;
            } else if (config.output_name.empty()) {
                config.output_name = word;
            } else {
                console.err("%s: excess arg %s\n", prog.c_str(), word.c_str());
                err = true;
            }
            continue;
        }
        // Letters can be combined in one word, so "-xe" acts like "-x -e". A lone "-" has no
        // letters and changes nothing.
        for (size_t k = 1; k < word.size(); ++k) {
            const char c = word[k];
            // Takes the rest of the word, or else the whole next argument, so "-b192" and "-b 192"
            // are equal. It moves both loop counters, and the next argument is taken even when it
            // starts with a dash. With nothing left it returns an empty string, which read_int
            // turns into 0.
            auto value = [&]() -> std::string {
                std::string v;
                if (k + 1 < word.size()) {
                    v = word.substr(k + 1);
                } else if (i + 1 < argc) {
                    v = argv[++i];
                }
                k = word.size();  // the value ends the word
                return v;
            };
            switch (c) {
                case 's': {
                    const long rate = rate_from_khz(value());
                    const int index = SmpFrqIndex(rate, &header.id, console);
                    if (index < 0) err = true; else header.sampling_frequency = index;
                    break;
                }
                case 'a':
                    o.downmix = 1;
                    header.mode = MPG_MD_MONO;
                    header.mode_extension = 0;
                    break;
                case 'm': {
                    const std::string v = value();
                    // Only the first letter counts, so "-m stereo" works like "-m s"; an empty
                    // value becomes '\0' and lands in the default case.
                    switch (v.empty() ? '\0' : v[0]) {
                        case 's': header.mode = MPG_MD_STEREO; header.mode_extension = 0; break;
                        case 'd': header.mode = MPG_MD_DUAL_CHANNEL; header.mode_extension = 0; break;
                        case 'j': header.mode = MPG_MD_JOINT_STEREO; break;
                        case 'm': header.mode = MPG_MD_MONO; header.mode_extension = 0; break;
                        default:
                            console.err("%s: -m mode must be s/d/j/m not %s\n", prog.c_str(), v.c_str());
                            err = true;
                    }
                    break;
                }
                case 'p': {
                    const std::string v = value();
                    config.psy_model = read_int(v);
                    if (config.psy_model < 1 || config.psy_model > 2) {
                        console.err("%s: -p model must be 1 or 2, not %s\n", prog.c_str(), v.c_str());
                        err = true;
                    }
                    break;
                }
                case 'b':
                    requested_bitrate = read_int(value());
                    break;
#ifndef QUAVREL_CBR
                // Also switches padding off and selects plain stereo; a later -m in the same
                // command line replaces that mode.
                case 'v':
                    o.vbr_mode = 1;
                    o.vbr_level = read_int(value());
                    o.padding_enabled = 0;
                    header.padding_bit = 0;
                    header.mode = MPG_MD_STEREO;
                    header.mode_extension = 0;
                    break;
#endif
                case 'f':
                    o.psy_enabled = 0;
                    break;
                case 'q':
                    o.quick_mode = 1;
                    // Undoes an earlier -f, unless the interval is 0 or has no digits, which turns
                    // the model off.
                    o.psy_enabled = 1;
                    o.quick_interval = read_int(value());
                    if (o.quick_interval == 0) o.psy_enabled = 0;
                    break;
                case 'd': {
                    const std::string v = value();
                    switch (v.empty() ? '\0' : v[0]) {
                        case 'n': header.emphasis = 0; break;
                        case '5': header.emphasis = 1; break;
                        // The value 2 is skipped because the MPEG audio header reserves it.
                        case 'c': header.emphasis = 3; break;
                        default:
                            console.err("%s: -d emp must be n/5/c not %s\n", prog.c_str(), v.c_str());
                            err = true;
                    }
                    break;
                }
                case 'x': o.improved = 1; break;
                case 'c': header.copyright = 1; break;
                case 'o': header.original = 1; break;
                case 'e': header.error_protection = 1; break;
                case 'r':
                    o.padding_enabled = 0;
                    header.padding_bit = 0;
                    break;
                default:
                    console.err("%s: unrec option %c\n", prog.c_str(), c);
                    err = true;
            }
        }
    }

    if (err || config.input_name.empty()) usage(prog);
    if (config.output_name.empty()) config.output_name = new_ext(config.input_name, ".mp2");
    // A stream written to standard output must not get the report mixed into it.
    if (same_file(config.output_name, "/dev/stdout") && !same_file(config.output_name, "/dev/stderr"))
        console.move_out_to_err();

    // Recognition may change the MPEG version, so the bitrate is looked up after it.
    auto input = std::make_unique<AudioInput>(config.input_name, header, console);

    // Zero stands for no request, so "-b 0" also selects the default entry in the row of the
    // input's MPEG version.
    const int kbps = requested_bitrate != 0 ? requested_bitrate : bitrate[header.id][10];
    header.bitrate_index = BitrateIndex(kbps, header.id, console);
    if (header.bitrate_index < 0) usage(prog);
    // With header.id 1 and a constant bitrate, one channel may use up to 192 kbps: 192 passes and
    // 224 is refused.
    if (header.id == 1 && header.mode == MPG_MD_MONO && !vbr_enabled(o) && kbps > 192)
        fatal(Stream::Err, 1,
              "%s: %d kbps is not allowed for a single-channel stream; use one of "
              "32, 48, 56, 64, 80, 96, 112, 128, 160, 192\n",
              prog.c_str(), kbps);

    // Has to come before the output is opened, since creating it would empty the input. It also
    // catches a derived name, as when the input already ends in ".mp2".
    if (same_file(config.input_name, config.output_name))
        fatal(Stream::Out, 1, "Output file \"%s\" is the input file; refusing to overwrite it.\n",
              config.output_name.c_str());

    bs.open_bit_stream_w(config.output_name, 4096);
    return input;
}

// Needs the header as parse_args leaves it: a negative bitrate_index would read outside the table.
void print_config(const FrameHeader& h, const RunConfig& config, Console& console) {
    const char* rule = "--------------------------------------------\n";
    console.out("%s", rule);
    console.out("Input File : '%s'   %.1f kHz\n", config.input_name.c_str(), s_freq[h.id][h.sampling_frequency]);
    console.out("Output File: '%s'\n", config.output_name.c_str());
    console.out("%d kbps ", bitrate[h.id][h.bitrate_index]);
    console.out("%s ", version_names[h.id]);
    if (h.mode == MPG_MD_JOINT_STEREO)
        console.out("Layer II %s Psy model %d \n", mode_names[1], config.psy_model);
    else
        console.out("Layer II %s Psycho model=%d  (Mode_Extension=%d)\n", mode_names[h.mode], config.psy_model,
                    h.mode_extension);
    console.out("[ De-emph:%s   Copyright:%s   Original:%s   CRC:%s   Padding:%s]\n",
                h.emphasis ? "On" : "Off", h.copyright ? "Yes" : "No", h.original ? "Yes" : "No",
                h.error_protection ? "On" : "Off", config.glopts.padding_enabled == 1 ? "Normal" : "Off");
#ifndef QUAVREL_CBR
    if (config.glopts.vbr_mode == 1) console.out("VBR %i\n", config.glopts.vbr_level);
#endif
    console.out("%s", rule);
}

}  // namespace quavrel
