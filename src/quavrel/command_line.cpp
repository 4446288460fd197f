/*
 * Turns the program's arguments into a stream header and a run configuration, and produces the
 * usage, banner and settings texts. read_command_line sets defaults, applies the words from left
 * to right until one is refused, and then checks the rules that span several options. Refusals are
 * collected as text in the returned CommandLine, whereas usage() throws. print_config reports the
 * final settings, among them the input rate and mixed channel count, which the parser does not
 * fill in.
 */
#include "command_line.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "pad_client.h"

#ifndef QUAVREL_HOMEPAGE
#define QUAVREL_HOMEPAGE "https://quavrel.example.org"
#endif
#ifndef QUAVREL_VERSION
#define QUAVREL_VERSION "0.0.0"
#endif

namespace quavrel::app {

const char* program_version() { return QUAVREL_VERSION; }

void print_banner(Console& console) {
    // The homepage macro is joined to the format at compile time, so it has to be a string
    // literal, and a percent sign in it would be read as a conversion.
    console.err("\nquavrel version %s (" QUAVREL_HOMEPAGE ")\n", program_version());
    console.err("MPEG Audio Layer II encoder\n\n");
}

std::string usage_text(const std::string& program_name) {
    std::string u;
    u += "usage: \n";
    u += format("\t%s [options] <input> [<output>]\n\n", program_name.c_str());
    u += "Options:\n";
    u += "Input\n";
    // The field width of 4 lines up the defaults in this column: 44.1 fills it, while the single
    // characters below get three blanks in front.
    u += format("\t-s sfrq  input smpl rate in kHz   (dflt %4.1f)\n", 44.1);
    u += "\t-a       downmix from stereo to mono\n";
    u += "\t--raw-channels n  headerless input: 1 or 2 channels (dflt 1 with -m m, else 2)\n";
    u += "\t--raw-bits n      headerless input: 16, 24 or 32 bits, 32 or 64 as float (dflt 16)\n";
    u += "\t--raw-encoding e  headerless input: signed or float (dflt signed)\n";
    u += "\t--raw-endian e    headerless input: little or big (dflt little)\n";
    u += "Output\n";
    u += format("\t-m mode  channel mode : s/d/j/m   (dflt %4c)\n", 'j');
    u += format("\t-p psy   psychoacoustic model 1/2 (dflt %4u)\n", 1u);
    u += "\t-b br    total bitrate in kbps    (dflt 192)\n";
    u += "\t--stream-rate kHz  stream rate 16/22.05/24/32/44.1/48, the input resampled\n";
    u += "\t         (dflt: the input's, else the one that keeps its band: 8->16, 11.025->22.05,\n";
    u += "\t         12->24, 37.8->44.1; 44.1 for 88.2 and 176.4, 48 for other rates above 48)\n";
#ifndef QUAVREL_CBR
    // Guarded by the same macro as the 'v' case of the parser, so the text offers the option just
    // where it is accepted.
    u += "\t-v lev   vbr mode (192 to 384 kbps, 96 to 160 at 16-24 kHz; -b sets no floor)\n";
#endif
    u += "Operation\n";
    u += "\t-f       fast mode (turns off psy model)\n";
    u += "\t-q num   quick mode. only calculate psy model every num frames\n";
    u += "\t-x       improved coding decisions (better sound, same bitrate)\n";
    u += "\t-j num   threads; 0 for one per core (dflt 1)\n";
    u += "Misc\n";
    u += format("\t-d emp   de-emphasis n/5/c        (dflt %4c)\n", 'n');
    u += "\t-c       mark as copyright\n";
    u += "\t-o       mark as original\n";
    u += "\t-e       add error protection\n";
    u += "\t-r       force padding bit/frame off\n";
    u += "\t-h       print this text (also --help); --version: print the version\n";
    u += "DAB\n";
    u += "\t--dab    a stream for a DAB multiplexer: 48 kHz (24 with --stream-rate 24), CRC,\n";
    u += "\t         no padding, the ScF-CRC and PAD in every frame\n";
    u += "\t--pad-length L   bytes of PAD per frame, X-PAD and F-PAD: 6 or 8 to 196\n";
    u += "\t         (dflt 2, the F-PAD alone; 58 with --pad-socket)\n";
    u += "\t--pad-socket ID  PAD from the PAD encoder at ID.padenc (/tmp/ID.* without '/')\n";
    u += "\t--realtime       read the input no faster than it plays (a file to a multiplexer)\n";
    u += "Files\n";
    u += "\tinput    input sound file. (WAV,AIFF,PCM or use '-' or '/dev/stdin'; FLAC, Ogg, MP3,\n";
    u += "\t         W64, RF64, CAF, AU and other files through libsndfile)\n";
    u += "\toutput   output bit stream of encoded audio ('-': standard output;\n";
    u += "\t         dflt: the input's name with .mp2; tcp://host:port or ipc://path: ZeroMQ)\n";
    u += "\n\tAllowable bitrates for 16, 22.05 and 24kHz sample input\n";
    u += "\t8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160\n";
    u += "\n\tAllowable bitrates for 32, 44.1 and 48kHz sample input\n";
    u += "\t32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384\n";
    return u;
}

// Does not return: the whole text travels in the exception, together with the stream and the exit
// code 1.
void usage(const std::string& program_name) { throw FatalError(Stream::Err, 1, usage_text(program_name)); }

// Searches backwards, so the last dot counts: "a.b.wav" with ".mp2" gives "a.b.mp2". A path
// separator ends the search, so "a.b/song" becomes "a.b/song.mp2". The extension is passed with
// its dot.
std::string replace_extension(const std::string& name, const std::string& ext) {
    // The test comes before the decrement, so the unsigned index runs from size - 1 down to 0 and
    // an empty name skips the loop.
    for (size_t i = name.size(); i-- > 0;) {
        const char c = name[i];
        if (c == '/' || c == ':' || c == '\\') break;
        // A dot that opens the name (.hidden) starts no extension.
        if (c == '.') {
            // i == 0 has to be tested first, because name[i - 1] would then lie outside the
            // string.
            const bool leading = i == 0 || name[i - 1] == '/' || name[i - 1] == ':' || name[i - 1] == '\\';
            return leading ? name + ext : name.substr(0, i) + ext;
        }
    }
    return name + ext;
}

// Accepts an optional sign followed by digits up to the end of the word, with no blanks. On
// failure `out` keeps its old value, so callers may pass a setting directly.
bool parse_int(const std::string& s, int& out) {
    size_t i = 0;
    const bool negative = !s.empty() && s[0] == '-';
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) ++i;
    // Refuses an empty word as well as a sign with nothing behind it.
    if (i == s.size()) return false;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
        // Stopping at the first excess digit keeps v far from overflow however long the word is.
        // 2147483648 itself must pass here because "-2147483648" is a valid int; without the minus
        // sign the range test below refuses it.
        if (v > 2147483648LL) return false;
    }
    if (negative) v = -v;
    if (v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

namespace {

// Declared ahead because read_command_line needs it before its definition; the unnamed namespaces
// of one source file are the same namespace.
std::string khz_text(long hz);

// Bytes of a DAB stream's ScF-CRC: 2 at the MPEG-1 rates below 56 kbps for
// one channel and below 112 kbps for two, else 4.
int scf_crc_length(bool mpeg1, int kbps, int channels) { return mpeg1 && kbps < (channels == 1 ? 56 : 112) ? 2 : 4; }

// A whole word as a decimal number (no surrounding blanks).
bool parse_number(const std::string& s, double& out) {
    // strtod would skip leading blanks by itself, so they are refused beforehand.
    if (s.empty() || s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r')) return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    // The conversion has to reach the end of the word, so "44.1k" fails. Words such as "nan" and
    // "inf" do pass, and rate_from_khz copes with them.
    return end == s.c_str() + s.size();
}

// Rate in Hz from a value in kHz, as single precision times 1000, rounded.
long rate_from_khz(double khz) {
    // Adding 0.5 makes the truncating cast round: 22.05 has no exact binary form, but it arrives
    // at about 22050.5 and becomes 22050.
    const double hz = static_cast<double>(static_cast<float>(khz)) * 1000.0 + 0.5;
    // Outside the range of long no rate can match; report the largest.
    if (std::isnan(hz)) return -1;
    // Converting a double beyond the integer's range is undefined, so values near 2^63, about
    // 9.22e18, are caught ahead of the cast, as is infinity.
    if (hz >= 9.2e18) return LONG_MAX;
    if (hz <= -9.2e18) return LONG_MIN;
    return static_cast<long>(hz);
}

}  // namespace

// On a refusal the result has `error` set and a message, while header and config keep what the
// earlier words changed. Only the fields assigned at the top are reset; the others, such as the
// raw format, the DAB settings and the file names, start from the caller's values. The names must
// be empty on entry, or the first file word is not taken as the input.
CommandLine read_command_line(int argc, const char* const* argv, StreamHeader& header, RunConfig& config) {
    CommandLine cl;
    // Points into config.program_name, which must therefore stay unchanged while the parser runs.
    const char* prog = config.program_name.c_str();
    // Only records the refusal; it does not leave the function. The loop over the words ends
    // through its test of cl.error.
    auto refuse = [&](std::string message) {
        cl.messages += message;
        cl.error = true;
    };
    header.mode = QUAVREL_MODE_JOINT_STEREO;
    header.mode_extension = 2;
    header.emphasis = header.copyright = header.original = header.error_protection = 0;
    config.psy_model = 1;
    header.rate = 44100;
    config.requested_bitrate = 0;
    EncodingOptions& o = config.options;

    RawFormat& raw = config.raw;
    int raw_bits = 0;        // 0: the encoding's default
    // Size and encoding may be given in either order, so they are held in locals and joined into
    // raw.format after the loop.
    bool raw_float = false;
    bool emphasis_given = false;  // -d, which DAB refuses
    bool names_only = false;  // after "--"
    // The value() helpers also advance i when an option's value is the next word, so that word is
    // not parsed as an option itself.
    for (int i = 1; i < argc && !cl.error; ++i) {
        const std::string word = argv[i];
        if (!names_only && (word == "--help" || word == "--version")) {
            (word == "--help" ? cl.help : cl.version) = true;
            // Returns at once: later words are not looked at and the checks across options are
            // skipped, so a help request succeeds beside settings that would conflict.
            return cl;
        }
        if (!names_only && word == "--") {
            // From here on a leading dash has no meaning, so "-- -take.wav" names a file.
            names_only = true;
            continue;
        }
        if (!names_only && word.size() > 2 && word[0] == '-' && word[1] == '-') {
            // --name value or --name=value
            const size_t eq = word.find('=');
            // Without '=' eq is npos, and substr then yields the whole word.
            const std::string name = word.substr(0, eq);
            // Call it once per option, since each call may consume a word. A missing value comes
            // back as an empty string, which the option's own check then refuses.
            auto value = [&]() -> std::string {
                if (eq != std::string::npos) return word.substr(eq + 1);
                return i + 1 < argc ? argv[++i] : "";
            };
            if (name == "--raw-channels") {
                const std::string v = value();
                if (!parse_int(v, raw.channels) || (raw.channels != 1 && raw.channels != 2))
                    refuse(format("%s: --raw-channels must be 1 or 2, not '%s'\n", prog, v.c_str()));
            } else if (name == "--raw-bits") {
                const std::string v = value();
                if (!parse_int(v, raw_bits) || (raw_bits != 16 && raw_bits != 24 && raw_bits != 32 && raw_bits != 64))
                    refuse(format("%s: --raw-bits must be 16, 24, 32 or 64, not '%s'\n", prog, v.c_str()));
            } else if (name == "--raw-encoding") {
                const std::string v = value();
                if (v == "signed" || v == "signed-integer") raw_float = false;
                else if (v == "float" || v == "floating-point") raw_float = true;
                else refuse(format("%s: --raw-encoding must be signed or float, not '%s'\n", prog, v.c_str()));
            } else if (name == "--raw-endian") {
                const std::string v = value();
                if (v == "little") raw.big_endian = false;
                else if (v == "big") raw.big_endian = true;
                else refuse(format("%s: --raw-endian must be little or big, not '%s'\n", prog, v.c_str()));
            } else if (name == "--stream-rate") {
                const std::string v = value();
                double khz = 0;
                // A word that is not a number becomes -1 and so shares the refusal of an
                // unsupported rate.
                const long rate = parse_number(v, khz) ? rate_from_khz(khz) : -1;
                if (!legal_rate(rate))
                    refuse(format("%s: --stream-rate must be 16, 22.05, 24, 32, 44.1 or 48 (kHz), not '%s'\n", prog,
                                  v.c_str()));
                else
                    config.stream_rate = rate;
            } else if (name == "--dab" || name == "--realtime") {
                // value() is not called for these switches, so the following word stays an
                // argument of its own.
                if (eq != std::string::npos)
                    refuse(format("%s: %s takes no value\n", prog, name.c_str()));
                else
                    (name == "--dab" ? config.dab : config.realtime) = true;
            } else if (name == "--pad-length") {
                const std::string v = value();
                int length = 0;
                // 6 passes, 7 is refused, and 8 to 196 pass. Parsing into a local leaves
                // config.pad_length at its old value on refusal.
                if (!parse_int(v, length) || (length != 6 && (length < 8 || length > 196)))
                    refuse(format("%s: --pad-length must be 6 or 8 to 196 (bytes of X-PAD and F-PAD), not '%s'\n",
                                  prog, v.c_str()));
                else
                    config.pad_length = length;
            } else if (name == "--pad-socket") {
                const std::string v = value();
                if (v.empty() || v.back() == '/')
                    refuse(format("%s: --pad-socket needs the PAD encoder's identifier, not '%s'\n", prog, v.c_str()));
                else
                    config.pad_socket = v;
            } else {
                refuse(format("%s: unrec option %s\n", prog, name.c_str()));
            }
            // One raw option is enough to have the format set after the loop: --raw-channels 1
            // alone leads to signed 16-bit samples.
            if (name.rfind("--raw-", 0) == 0) raw.given = true;
            continue;
        }
        // "-" names standard input or output.
        if (names_only || word.empty() || word[0] != '-' || word == "-") {
            // An empty word leaves a name still to be given.
            if (config.input_name.empty()) {
                config.input_name = word;
            } else if (config.output_name.empty()) {
                config.output_name = word;
            } else {
                refuse(format("%s: excess arg %s\n", prog, word.c_str()));
            }
            continue;
        }
        // Letters can share a word: "-fcb192" means -f, -c and -b 192. An option with a value
        // takes the rest of the word, so it has to come last.
        for (size_t k = 1; k < word.size(); ++k) {
            const char c = word[k];
            auto value = [&]() -> std::string {
                std::string v;
                if (k + 1 < word.size()) {
                    v = word.substr(k + 1);
                } else if (i + 1 < argc) {
                    // The next word is taken even if it starts with a dash, which lets "-q -1"
                    // reach the range check and its own message.
                    v = argv[++i];
                }
                k = word.size();  // the value ends the word
                return v;
            };
            // A whole number, or a refusal naming the option and the word.
            auto integer = [&](const char* what, int& out) {
                const std::string v = value();
                if (!parse_int(v, out))
                    refuse(format("%s: -%c %s must be a whole number, not '%s'\n", prog, c, what, v.c_str()));
                // The error may stem from an earlier letter of the same word, so true means that
                // nothing has been refused so far.
                return !cl.error;
            };
            switch (c) {
                case 's': {
                    const std::string v = value();
                    double khz = 0;
                    if (!parse_number(v, khz)) {
                        refuse(format("%s: -s sfrq must be a number of kHz, not '%s'\n", prog, v.c_str()));
                        // Leaves the switch before khz is used: the parse has failed, and a second
                        // message would follow from the rate check.
                        break;
                    }
                    const long rate = rate_from_khz(khz);
                    if (!legal_rate(rate))
                        refuse(format("%s: -s takes the sampling rate in kHz: 16, 22.05, 24, 32, 44.1 or 48, "
                                      "not %s\n",
                                      prog, v.c_str()));
                    else
                        header.rate = rate;
                    break;
                }
                case 'a':
                    o.downmix = 1;
                    header.mode = QUAVREL_MODE_MONO;
                    header.mode_extension = 0;
                    break;
                case 'm': {
                    const std::string v = value();
                    // Only the first letter counts, so "-m stereo" equals "-m s". The empty value
                    // is mapped to '\0' to reach the refusal without indexing an empty string.
                    switch (v.empty() ? '\0' : v[0]) {
                        case 's': header.mode = QUAVREL_MODE_STEREO; header.mode_extension = 0; break;
                        case 'd': header.mode = QUAVREL_MODE_DUAL_CHANNEL; header.mode_extension = 0; break;
                        case 'j': header.mode = QUAVREL_MODE_JOINT_STEREO; break;
                        case 'm': header.mode = QUAVREL_MODE_MONO; header.mode_extension = 0; break;
                        default: refuse(format("%s: -m mode must be s/d/j/m not %s\n", prog, v.c_str()));
                    }
                    break;
                }
                case 'p': {
                    const std::string v = value();
                    if (!parse_int(v, config.psy_model) || config.psy_model < 1 || config.psy_model > 2)
                        refuse(format("%s: -p model must be 1 or 2, not %s\n", prog, v.c_str()));
                    break;
                }
                case 'b':
                    // Checks just that the value is a whole number; whether the bitrate exists for
                    // the chosen rate and mode is not tested in this function.
                    integer("bitrate", config.requested_bitrate);
                    break;
#ifndef QUAVREL_CBR
                case 'v':
                    if (!integer("level", o.vbr_level)) break;
                    // VBR also switches padding off and selects stereo, replacing the mode of an
                    // earlier -m. Options apply in order, so a later -m sets the mode again.
                    o.vbr_mode = 1;
                    o.padding_enabled = 0;
                    header.mode = QUAVREL_MODE_STEREO;
                    header.mode_extension = 0;
                    break;
#endif
                case 'f':
                    o.psy_enabled = 0;
                    break;
                case 'q':
                    if (!integer("interval", o.quick_interval)) break;
                    if (o.quick_interval < 0) {
                        refuse(format("%s: -q interval must be 0 or more, not %d\n", prog, o.quick_interval));
                        break;
                    }
                    o.quick_mode = 1;
                    // An interval of 0 turns the model off as -f does, while a positive one turns
                    // it on even after an earlier -f.
                    o.psy_enabled = o.quick_interval == 0 ? 0 : 1;
                    break;
                case 'd': {
                    const std::string v = value();
                    // Set for each -d, even "-d n", so --dab refuses the option itself and not
                    // just an active emphasis.
                    emphasis_given = true;
                    switch (v.empty() ? '\0' : v[0]) {
                        case 'n': header.emphasis = 0; break;
                        case '5': header.emphasis = 1; break;
                        // These are the codes of the two-bit header field; the value 2 is reserved
                        // in MPEG audio, hence the step from 1 to 3.
                        case 'c': header.emphasis = 3; break;
                        default: refuse(format("%s: -d emp must be n/5/c not %s\n", prog, v.c_str()));
                    }
                    break;
                }
                case 'x': o.improved = 1; break;
                case 'j':
                    // The range is tested only after a successful parse, so a malformed word gets
                    // one message rather than two.
                    if (integer("threads", o.threads) && (o.threads < 0 || o.threads > 256))
                        refuse(format("%s: -j threads must be 0 to 256, not %d\n", prog, o.threads));
                    break;
                case 'c': header.copyright = 1; break;
                case 'o': header.original = 1; break;
                case 'e': header.error_protection = 1; break;
                case 'r':
                    o.padding_enabled = 0;
                    break;
                case 'h':
                    // The letter loop goes on after an unknown option, so in "-zh" the h must not
                    // turn the refusal into a help request.
                    if (!cl.error) {
                        cl.help = true;
                        return cl;
                    }
                    break;
                default:
                    refuse(format("%s: unrec option %c\n", prog, c));
            }
        }
    }
    // DAB's rules, whatever the order of the options.
    if (!cl.error && config.dab) {
        // The rules form one else-if chain, so at most one conflict is reported.
        if (emphasis_given)
            refuse(format("%s: -d cannot be used with --dab: DAB streams carry no emphasis\n", prog));
#ifndef QUAVREL_CBR
        else if (o.vbr_mode)
            refuse(format("%s: -v cannot be used with --dab: a DAB sub-channel has a fixed bitrate\n", prog));
#endif
        else if (config.stream_rate != 0 && config.stream_rate != 48000 && config.stream_rate != 24000)
            refuse(format("%s: --dab streams are 48 kHz, or 24 kHz with --stream-rate 24, not %s kHz\n", prog,
                          khz_text(config.stream_rate).c_str()));
        else if (config.pad_length == 0 && !config.pad_socket.empty())
            config.pad_length = kDefaultPadLength;
    } else if (!cl.error && (config.pad_length != 0 || !config.pad_socket.empty())) {
        // A length of 0 and an empty identifier can serve as "not given" because both options
        // refuse those values.
        refuse(format("%s: --pad-length and --pad-socket need --dab\n", prog));
    }
    if (raw.given && !cl.error) {
        // raw_bits 0 passes both size checks and picks the encoding's default: 32 bits for float,
        // 16 for signed. Thus --raw-encoding float alone gives F32, and --raw-bits 24 alone gives
        // S24.
        if (raw_float && raw_bits != 0 && raw_bits != 32 && raw_bits != 64)
            refuse(format("%s: --raw-bits %d is not a floating-point size; use 32 or 64\n", prog, raw_bits));
        else if (!raw_float && raw_bits == 64)
            refuse(format("%s: --raw-bits 64 needs --raw-encoding float\n", prog));
        else if (raw_float)
            raw.format = raw_bits == 64 ? SampleFormat::F64 : SampleFormat::F32;
        else
            raw.format = raw_bits == 24 ? SampleFormat::S24 : raw_bits == 32 ? SampleFormat::S32 : SampleFormat::S16;
    }
    return cl;
}

long stream_rate_for(long rate) {
    // Must stay in ascending order, since both loops return their first match. A supported rate
    // divides itself and is returned unchanged unless a smaller entry fits, which none does.
    static const long kRates[] = {16000, 22050, 24000, 32000, 44100, 48000};
    // A whole multiple of the rate first (11.025 kHz to 22.05, 12 to 24, 8 to
    // 16), for the simplest conversion; else the next rate up (37.8 to 44.1).
    for (const long r : kRates)
        if (rate > 0 && rate <= r && r % rate == 0) return r;
    // A rate of 0 or below skips the modulo of the first loop and gets 16000 here.
    for (const long r : kRates)
        if (rate <= r) return r;
    // Only rates above 48 kHz get this far: 88200 and 176400 are multiples of 44100, while 96000
    // leaves a remainder and goes to 48000.
    return rate % 44100 == 0 ? 44100 : 48000;
}

namespace {

// A rate in kHz as people write it: 96, 44.1, 11.025.
std::string khz_text(long hz) {
    // Three decimals show single hertz, so nothing is lost: 44100 gives "44.100" and then "44.1".
    std::string t = format("%.3f", static_cast<double>(hz) / 1000.0);
    while (t.back() == '0') t.pop_back();
    // The dot has stopped the removal of zeros, so 10000 passes from "10.000" to "10." and ends as
    // "10", not "1".
    if (t.back() == '.') t.pop_back();
    return t;
}

}  // namespace

// Expects settled values: h.rate is the stream's rate, and config.input_rate, when not 0, the one
// before resampling. kbps is not printed in VBR mode, where a range takes its place.
void print_config(const StreamHeader& h, const RunConfig& config, int kbps, Console& console) {
    // Indexed by h.mode, so the order has to follow the values of the mode constants, with joint
    // stereo at 1.
    static const char* const mode_names[4] = {"stereo", "j-stereo", "dual-ch", "single-ch"};
    const char* rule = "--------------------------------------------\n";
    console.out("%s", rule);
    // 22.05 kHz is not rounded to 22.1.
    const long in_rate = config.input_rate ? config.input_rate : h.rate;
    // A rate that is no multiple of 100 Hz gets a second decimal: 22050 % 100 is 50, which prints
    // 22.05, while 44100 prints 44.1.
    console.out(in_rate % 100 == 0 ? "Input File : '%s'   %.1f kHz\n" : "Input File : '%s'   %.2f kHz\n",
                config.input_name.c_str(), static_cast<double>(in_rate) / 1000.0);
    console.out("Output File: '%s'\n", config.output_name.c_str());
    if (config.input_rate && config.input_rate != h.rate)
        console.out("Resampling %s kHz to %s kHz\n", khz_text(config.input_rate).c_str(), khz_text(h.rate).c_str());
    if (config.mixed_channels > 2)
        console.out("Mixing %d channels down to %d\n", config.mixed_channels, h.mode == QUAVREL_MODE_MONO ? 1 : 2);
#ifndef QUAVREL_CBR
    // VBR frames take the bitrates from that of the allocation table up;
    // -b sets no floor.
    if (config.options.vbr_mode == 1) {
        const bool mpeg1 = mpeg1_rate(h.rate);
        const int top = !mpeg1 ? 160 : h.mode == QUAVREL_MODE_MONO ? 192 : 384;
        const int floor = mpeg1 ? 192 : 96;
        // For one channel at an MPEG-1 rate both ends are 192, so a single number is printed
        // instead of a range.
        if (top == floor) console.out("%d kbps ", floor);
        else console.out("%d-%d kbps ", floor, top);
    } else {
        console.out("%d kbps ", kbps);
    }
#else
    console.out("%d kbps ", kbps);
#endif
    console.out("%s ", mpeg1_rate(h.rate) ? "MPEG-1" : "MPEG-2 LSF");
    // Fast mode runs no model.
    if (!config.options.psy_enabled) {
        // The joint stereo text leaves out the mode extension, which the other modes print.
        if (h.mode == QUAVREL_MODE_JOINT_STEREO)
            console.out("Layer II %s fast mode (no psy model) \n", mode_names[1]);
        else
            console.out("Layer II %s fast mode (no psy model)  (Mode_Extension=%d)\n", mode_names[h.mode],
                        h.mode_extension);
    } else if (h.mode == QUAVREL_MODE_JOINT_STEREO) {
        console.out("Layer II %s Psy model %d \n", mode_names[1], config.psy_model);
    } else {
        console.out("Layer II %s Psycho model=%d  (Mode_Extension=%d)\n", mode_names[h.mode], config.psy_model,
                    h.mode_extension);
    }
    console.out("[ De-emph:%s   Copyright:%s   Original:%s   CRC:%s   Padding:%s]\n",
                h.emphasis ? "On" : "Off", h.copyright ? "Yes" : "No", h.original ? "Yes" : "No",
                h.error_protection ? "On" : "Off", config.options.padding_enabled == 1 ? "Normal" : "Off");
#ifndef QUAVREL_CBR
    if (config.options.vbr_mode == 1) console.out("VBR %i\n", config.options.vbr_level);
#endif
    if (config.dab) {
        const int channels = h.mode == QUAVREL_MODE_MONO ? 1 : 2;
        // 0 means that no length was set; the PAD is then the 2 bytes of the F-PAD alone. A longer
        // PAD without a socket is reported as empty.
        const int pad = config.pad_length ? config.pad_length : 2;
        std::string source = config.pad_socket.empty() ? (pad > 2 ? "empty, no PAD encoder" : "F-PAD only")
                                                        : "from the PAD encoder at " + PadClient::path_of(config.pad_socket, ".padenc");
        // The bitrate is fixed here because --dab refuses VBR, so kbps can decide the CRC size: 48
        // kHz stereo gives 2 bytes at 96 kbps and 4 at 128.
        console.out("DAB: ScF-CRC %d bytes, PAD %d bytes (%s)\n", scf_crc_length(mpeg1_rate(h.rate), kbps, channels),
                    pad, source.c_str());
    }
    console.out("%s", rule);
}

}  // namespace quavrel::app
