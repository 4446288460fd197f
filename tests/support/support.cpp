/*
 * Makes interleaved 16-bit test signals, hands them to a program under test in a child process,
 * and takes what comes back apart again. Samples flow from a generator through write_raw or
 * write_wav into a file, through run into a RunResult, and back through read_file into
 * walk_frames, decode_mpg123 or check_mad, whose samples snr_db can compare with the input;
 * encode_raw chains the steps up to the frame list. Two pieces of state outlive a call: the
 * allocation tables cached in load_alloc_table, and the environment variable set by
 * use_repository_tables, which programs started by run inherit.
 */
#include "support.h"

#include <fcntl.h>
#include <mad.h>
#include <mpg123.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "coding/bit_allocation.h"
#include "coding/frame_writer.h"
#include "coding/joint_stereo.h"
#include "coding/quantize.h"
#include "coding/scale_factors.h"
#include "decisions/plain_decisions.h"
#include "decisions/vbr_bitrate.h"
#include "format/allocation_table.h"
#include "format/frame_header.h"

namespace qtest {

// Writes may still sit in the stdio buffer, so they are flushed before the position moves. Reading
// on to end of file matters too: C lets a stream switch from reading to writing without a seek
// only after a read has hit the end, so `f` can be written again right after this.
std::string contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    // `c` is an int because fgetc returns EOF outside the range of a byte; held in a char, a 0xFF
    // byte could end the loop early.
    for (int c; (c = std::fgetc(f)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
}

void use_repository_tables(bool replace) { setenv("MPEGTABLES", QUAVREL_TABLES, replace ? 1 : 0); }

// Static, so that it fits a plain function pointer; `self` must be the CapturedMessages object
// given along with it. A level that is neither notice nor warning is kept with the errors.
void CapturedMessages::receive(void* self, int level, const char* text) {
    auto& m = *static_cast<CapturedMessages*>(self);
    // One line per message: the texts come without their line break.
    const std::string line = text;
    // A text "x\n" is counted here and stored as "x\n\n", so a test can tell it from a text that
    // came bare.
    if (!line.empty() && line.back() == '\n') ++m.line_breaks;
    (level == QUAVREL_MESSAGE_NOTICE ? m.notices : level == QUAVREL_MESSAGE_WARNING ? m.warnings : m.errors) +=
        line + "\n";
}

// `table` indexes the cache unchecked and must be 0 to 4. `fi` gets a pointer into static storage:
// it stays valid to the end of the program and is shared by each FrameInfo loaded with the same
// table, so the table must not be changed through it. Nothing locks the cache, so the first load
// of a table belongs on one thread.
void load_alloc_table(quavrel::FrameInfo& fi, int table, int channels, int joint_bound) {
    struct Loaded {
        quavrel::AllocTable table{};
        int sblimit = 0;
    };
    static Loaded loaded[5];
    Loaded& l = loaded[table];
    // An sblimit of 0 marks a slot not read yet; later calls for that table skip the file.
    if (l.sblimit == 0) l.sblimit = quavrel::read_allocation_table(table, l.table, quavrel::TableSource(QUAVREL_TABLES), {});
    fi.alloc_table = &l.table;
    fi.sblimit = l.sblimit;
    fi.table_number = table;
    fi.channels = channels;
    // With the bound at sblimit, no subband lies above it to be coded jointly.
    fi.joint_bound = joint_bound < 0 ? fi.sblimit : joint_bound;
}

// Writes a whole frame into a throwaway BitWriter and asks how long it became. Zero samples and a
// checksum of 0 will do, since the length of a sample code follows from the allocation and not
// from its value. The parts are written in the order of a Layer II frame.
long frame_bits_written(const quavrel::FrameInfo& fi, const quavrel::ChannelBands& bit_alloc,
                        const quavrel::ChannelBands& scfsi, const quavrel::ScaleIndices& scalar) {
    Heap<quavrel::QuantizedSamples> subband;
    quavrel::BitWriter bs;
    quavrel::write_header(fi, bs);
    if (fi.header->error_protection) quavrel::write_checksum(0, bs);
    quavrel::write_allocation(bit_alloc, fi, bs);
    quavrel::write_scale_factors(bit_alloc, scfsi, scalar, fi, bs);
    quavrel::write_sample_codes(*subband, bit_alloc, fi, bs);
    return static_cast<long>(bs.bits_written());
}

// mkdtemp replaces the six X's in place with characters that make the name unique, so it needs the
// string's own writable buffer, and tests running side by side get separate directories.
TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quavrel-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

// The iterator enters a directory only when it is advanced past it, so owner rights added in the
// loop body come in time for that directory's contents. Errors from permissions and remove_all
// land in `ec` and are dropped, as a destructor must not throw.
TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions that a test may have taken away, then remove.
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, not an exception. encode_raw builds on this:
// a program that wrote no output shows up as no bytes and no frames.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces an existing file. The directory must exist already; a failed open leaves the stream in
// a failed state, which the check after the write turns into an exception.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

// --- signals -----------------------------------------------------------------------

namespace {
// Clamping comes before the cast because converting an out-of-range double to int16_t is
// undefined. 40000 becomes 32767, and halves round away from zero.
int16_t clip16(double v) {
    v = std::round(v);
    if (v > 32767) v = 32767;
    if (v < -32768) v = -32768;
    return static_cast<int16_t>(v);
}
// A generator of its own, so that a seed gives the same signal with any standard library. The
// unsigned state wraps modulo 2^32 by itself.
struct Lcg {
    uint32_t s;
    double next() {  // uniform in [-1, 1)
        s = s * 1664525u + 1013904223u;
        // The low bits of such a generator repeat quickly, so only the upper 24 are used. A state
        // of 0x80000000 gives 8388608 / 8388608 - 1 = 0.
        return static_cast<double>(s >> 8) / 8388608.0 - 1.0;
    }
};
}  // namespace

// `per_channel` must not be empty, as its size is a divisor below. Amplitudes add up, and a sum
// beyond full scale is clipped.
std::vector<int16_t> tones(const std::vector<std::vector<Tone>>& per_channel, int channels, long rate,
                           double seconds) {
    // The length is cut to whole sample frames, not rounded, so a product a hair below a whole
    // number loses one. Tests that need an exact length assert it.
    const size_t n = static_cast<size_t>(seconds * static_cast<double>(rate));
    std::vector<int16_t> out(n * static_cast<size_t>(channels));
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < channels; ++c) {
            double v = 0;
            for (const Tone& t : per_channel[static_cast<size_t>(c) % per_channel.size()])
                v += t.amplitude * 32767.0 * std::sin(2 * M_PI * t.freq * static_cast<double>(i) / static_cast<double>(rate));
            out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = clip16(v);
        }
    return out;
}

// One generator runs through the interleaved values, so the channels carry different noise.
std::vector<int16_t> noise(int channels, long rate, double seconds, double amplitude, uint32_t seed) {
    Lcg g{seed};
    const size_t n = static_cast<size_t>(seconds * static_cast<double>(rate)) * static_cast<size_t>(channels);
    std::vector<int16_t> out(n);
    for (auto& v : out) v = clip16(g.next() * amplitude * 32767.0);
    return out;
}

// Channel c plays the note c places further on in the list, so at the start the left channel has
// 220 Hz and the right 277.18 Hz. Stereo coding therefore sees two related but different signals.
std::vector<int16_t> music(int channels, long rate, double seconds, uint32_t seed) {
    Lcg g{seed};
    const size_t n = static_cast<size_t>(seconds * static_cast<double>(rate));
    std::vector<int16_t> out(n * static_cast<size_t>(channels));
    const double notes[] = {220.0, 277.18, 329.63, 440.0, 554.37};
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(rate);
        // The note changes four times a second and cycles through the five: at t = 1.3, 5.2 is cut
        // to 5 and 5 % 5 is note 0 again.
        const int note = static_cast<int>(t * 4) % 5;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t);
        for (int c = 0; c < channels; ++c) {
            double v = 0;
            for (int h = 1; h <= 6; ++h)
                v += std::sin(2 * M_PI * notes[(note + c) % 5] * h * t) / h;
            // The six harmonics add up to at most 1 + 1/2 + ... + 1/6 = 2.45, so the value stays
            // below 2.45 * 0.25 + 0.02 = 0.64 and is not clipped.
            v = v * 0.25 * env + 0.02 * g.next();
            out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = clip16(v * 32767.0);
        }
    }
    return out;
}

// Bytes are cut out by arithmetic, so the result does not depend on the host's byte order. The
// unsigned cast gives two's complement: -2 becomes 0xFFFE, stored as FE FF.
std::string le16(const std::vector<int16_t>& samples) {
    std::string s(samples.size() * 2, '\0');
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto u = static_cast<uint16_t>(samples[i]);
        s[2 * i] = static_cast<char>(u & 0xFF);
        s[2 * i + 1] = static_cast<char>(u >> 8);
    }
    return s;
}

void put_le32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// %g drops trailing zeros, so 48000 gives "48" and 22050 gives "22.05".
std::string khz(long rate) {
    char b[16];
    std::snprintf(b, sizeof b, "%g", static_cast<double>(rate) / 1000.0);
    return b;
}

namespace {
void put32(std::string& s, uint32_t v) { put_le32(s, v); }
void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
}  // namespace

std::string wav_bytes(const std::vector<int16_t>& samples, int channels, long rate) {
    const std::string data = le16(samples);
    std::string s = "RIFF";
    // The RIFF size counts what follows its own field: 36 header bytes and the data. Two stereo
    // sample frames are 8 data bytes, so 44 is written.
    put32(s, static_cast<uint32_t>(36 + data.size()));
    s += "WAVEfmt ";
    // The fmt chunk has 16 bytes here, the six fields from format tag 1 (integer PCM) to 16 bits a
    // sample.
    put32(s, 16);
    put16(s, 1);
    put16(s, static_cast<uint16_t>(channels));
    put32(s, static_cast<uint32_t>(rate));
    put32(s, static_cast<uint32_t>(rate * channels * 2));
    put16(s, static_cast<uint16_t>(channels * 2));
    put16(s, 16);
    s += "data";
    put32(s, static_cast<uint32_t>(data.size()));
    return s + data;
}

void write_raw(const std::string& path, const std::vector<int16_t>& samples) { write_file(path, le16(samples)); }

void write_wav(const std::string& path, const std::vector<int16_t>& samples, int channels, long rate) {
    write_file(path, wav_bytes(samples, channels, rate));
}

// --- running -------------------------------------------------------------------------

RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& stdin_path,
              const std::string& env) {
    // Output goes to files and not to pipes, so the child can write any amount without the parent
    // having to read meanwhile. The directory lives until the results have been read.
    TempDir dir;
    const std::string out_path = dir.file("out"), err_path = dir.file("err");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const bool closed = stdin_path == kClosedStdin;
        const int in = closed ? -1 : open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The child leaves by _exit, which skips exit handlers and the flushing of stdio buffers
        // copied from the parent. As in a shell, 126 means the set-up failed and 127, below, that
        // the program could not be started.
        if ((!closed && in < 0) || out < 0 || err < 0) _exit(126);
        dup2(out, 1);
        dup2(err, 2);
        // Descriptor 0 is closed only after the files are open; earlier, one of them would have
        // been given number 0.
        if (closed)
            close(0);
        else
            dup2(in, 0);
        // Set in the child alone, so the test process keeps its environment. The split is at the
        // first '=', so a value may contain more of them.
        if (!env.empty()) {
            const auto eq = env.find('=');
            if (eq == std::string::npos)
                unsetenv(env.c_str());
            else
                setenv(env.substr(0, eq).c_str(), env.substr(eq + 1).c_str(), 1);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // execv finds the end of the arguments by this null pointer. It does not search PATH, so
        // `program` must be a path.
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    RunResult r;
    // Death by a signal is told as a shell does: SIGABRT, 6, gives 134.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

// --- decoding ------------------------------------------------------------------------

Decoded decode_mpg123(const std::string& path) {
    Decoded d;
    // A function-local static, so mpg123_init runs once however many files are decoded.
    static const bool initialised = [] { return mpg123_init() == MPG123_OK; }();
    if (!initialised) { d.error = "mpg123_init"; return d; }
    int err = 0;
    mpg123_handle* h = mpg123_new(nullptr, &err);
    if (!h) { d.error = "mpg123_new"; return d; }
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // With gapless handling off, nothing is trimmed at the ends, so the encoder's delay and
    // padding stay in `pcm` and positions can be counted from the first frame.
    mpg123_param(h, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
    // All formats are cleared, then only 16-bit output at the six rates of Layer II is allowed,
    // which is what lets the loop copy the bytes as int16_t.
    mpg123_format_none(h);
    for (long rate : {16000L, 22050L, 24000L, 32000L, 44100L, 48000L})
        mpg123_format(h, rate, MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open(h, path.c_str()) != MPG123_OK) {
        d.error = mpg123_strerror(h);
        mpg123_delete(h);
        return d;
    }
    unsigned char buf[16384];
    size_t done = 0;
    for (;;) {
        const int rc = mpg123_read(h, buf, sizeof buf, &done);
        // Samples are stored before the return code is looked at, since a call that reports a new
        // format or the end may have delivered some as well.
        const size_t n = done / 2;
        const size_t old = d.pcm.size();
        if (n > 0) {
            d.pcm.resize(old + n);
            std::memcpy(d.pcm.data() + old, buf, n * 2);
        }
        if (rc == MPG123_NEW_FORMAT) {
            long rate = 0;
            int ch = 0, enc = 0;
            mpg123_getformat(h, &rate, &ch, &enc);
            d.rate = rate;
            d.channels = ch;
            continue;
        }
        if (rc == MPG123_DONE) break;
        if (rc != MPG123_OK) { d.error = mpg123_strerror(h); break; }
    }
    off_t frames = mpg123_framelength(h);
    d.frames = static_cast<int>(frames);
    d.ok = d.error.empty();
    mpg123_close(h);
    mpg123_delete(h);
    return d;
}

MadCheck check_mad(const std::string& path) {
    MadCheck r;
    const std::string bytes = read_file(path);
    // libmad needs MAD_BUFFER_GUARD zero bytes after the last frame.
    std::string padded = bytes + std::string(MAD_BUFFER_GUARD, '\0');
    mad_stream stream;
    mad_frame frame;
    mad_synth synth;
    mad_stream_init(&stream);
    mad_frame_init(&frame);
    mad_synth_init(&synth);
    // The stream keeps pointing into `padded`, which must stay unchanged until the loop is over.
    mad_stream_buffer(&stream, reinterpret_cast<const unsigned char*>(padded.data()), padded.size());
    for (;;) {
        if (mad_frame_decode(&frame, &stream) == 0) {
            ++r.frames;
            mad_synth_frame(&synth, &frame);
            const mad_pcm& p = synth.pcm;
            r.channels = p.channels;
            for (unsigned i = 0; i < p.length; ++i)
                for (unsigned c = 0; c < p.channels; ++c) {
                    // libmad's fixed point has 28 fractional bits. Clamped to [-1, 1) and shifted
                    // right by 13, the largest value 2^28 - 1 gives 32767 and -2^28 gives -32768.
                    const mad_fixed_t v = std::clamp<mad_fixed_t>(p.samples[c][i], -MAD_F_ONE, MAD_F_ONE - 1);
                    r.pcm.push_back(static_cast<int16_t>(v >> (MAD_F_FRACBITS + 1 - 16)));
                }
            continue;
        }
        // Running out of input is the normal end, not an error of the stream.
        if (stream.error == MAD_ERROR_BUFLEN) break;
        // The guard bytes are not a frame: libmad reports lost sync there.
        const size_t pos = static_cast<size_t>(stream.this_frame - reinterpret_cast<const unsigned char*>(padded.data()));
        if (stream.error == MAD_ERROR_LOSTSYNC && pos >= bytes.size()) break;
        ++r.errors;
        if (r.first_error.empty())
            r.first_error = std::string(mad_stream_errorstr(&stream)) + " at byte " + std::to_string(pos);
        // After a recoverable error, such as a wrong CRC, the next decode call goes on further
        // along, so one bad frame does not hide later ones.
        if (!MAD_RECOVERABLE(stream.error)) break;
    }
    mad_synth_finish(&synth);
    mad_frame_finish(&frame);
    mad_stream_finish(&stream);
    return r;
}

// Sample i of the reference is held against sample i + delay of the decoded signal. `skip` keeps
// the start and the end of the reference out.
double snr_db(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded, int channels,
              int channel, int delay, size_t skip) {
    const size_t nref = reference.size() / static_cast<size_t>(channels);
    const size_t ndec = decoded.size() / static_cast<size_t>(channels);
    double sig = 0, err = 0;
    for (size_t i = skip; i + skip < nref && i + static_cast<size_t>(delay) < ndec; ++i) {
        const double a = reference[i * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
        const double b = decoded[(i + static_cast<size_t>(delay)) * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
        sig += a * a;
        err += (a - b) * (a - b);
    }
    // A silent reference, or no overlap at all, gives 0 dB, so a test asking for a minimum fails
    // instead of passing on nothing.
    if (sig == 0) return 0;
    // The floor under `err` keeps identical signals from dividing by zero. A signal energy 100
    // times the error's gives 20 dB.
    return 10 * std::log10(sig / std::max(err, 1e-9));
}

// --- structure -------------------------------------------------------------------------

Encoded encode_raw(const std::string& program, const std::vector<int16_t>& pcm, std::vector<std::string> args,
                   const TempDir& dir, const std::string& output) {
    // The run's exit code is not looked at here: when the program fails, the caller finds it in
    // `run`.
    write_raw(dir.file("in.raw"), pcm);
    args.insert(args.end(), {dir.file("in.raw"), dir.file(output)});
    Encoded e;
    e.run = run(program, args);
    e.bytes = read_file(dir.file(output));
    e.frames = walk_frames(e.bytes);
    return e;
}

// Each frame is found from the length of the one before; there is no search for a later header, so
// a wrong length ends the walk or leads it astray. The last frame is listed once its four header
// bytes are there, even if the data stops inside it, so callers compare offset + length with the
// size.
std::vector<FrameHeaderBits> walk_frames(const std::string& b) {
    static const int kbps[2][15] = {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
                                    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384}};
    static const double khz[2][3] = {{22.05, 24, 16}, {44.1, 48, 32}};
    std::vector<FrameHeaderBits> frames;
    size_t pos = 0;
    while (pos + 4 <= b.size()) {
        // Through unsigned char, as a plain char of 0xFF may be negative and fail the sync test.
        const auto u = [&](size_t i) { return static_cast<unsigned char>(b[pos + i]); };
        if (u(0) != 0xFF || (u(1) & 0xF0) != 0xF0) break;
        FrameHeaderBits h{};
        h.id = (u(1) >> 3) & 1;
        h.layer = (u(1) >> 1) & 3;
        h.protection_bit = u(1) & 1;
        h.bitrate_index = u(2) >> 4;
        h.sampling_frequency = (u(2) >> 2) & 3;
        h.padding_bit = (u(2) >> 1) & 1;
        h.private_bit = u(2) & 1;
        h.mode = u(3) >> 6;
        h.mode_extension = (u(3) >> 4) & 3;
        h.copyright = (u(3) >> 3) & 1;
        h.original = (u(3) >> 2) & 1;
        h.emphasis = u(3) & 3;
        h.offset = pos;
        // Must come before the lookups: index 15 and frequency 3 lie outside the tables, and index
        // 0 would give a length of 0 on which the walk could not advance.
        if (h.bitrate_index == 0 || h.bitrate_index == 15 || h.sampling_frequency == 3) break;
        // 192 kbps at 44.1 kHz: 1152 / 44.1 * 0.125 * 192 = 626.94, cut to 626, or 627 with the
        // padding bit. The 1152 holds for Layer II; `layer` is reported but not checked.
        h.length = static_cast<size_t>(1152.0 / khz[h.id][h.sampling_frequency] * 0.125 * kbps[h.id][h.bitrate_index]) +
                   static_cast<size_t>(h.padding_bit);
        frames.push_back(h);
        pos += h.length;
    }
    return frames;
}

// --- SHA-256 ------------------------------------------------------------------------------

std::string sha256_hex(const std::string& data) {
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::string m = data;
    // Taken before padding: the length field counts the message's own bits.
    const uint64_t bitlen = static_cast<uint64_t>(data.size()) * 8;
    // A 0x80 byte, zeros up to 56 modulo 64, then eight length bytes, highest first. Three bytes
    // fit one block; 56 bytes need a second one, because the marker leaves no room for the length.
    m.push_back(static_cast<char>(0x80));
    while (m.size() % 64 != 56) m.push_back('\0');
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>((bitlen >> (8 * i)) & 0xFF));
    auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (static_cast<uint32_t>(static_cast<unsigned char>(m[off + 4 * i])) << 24) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(m[off + 4 * i + 1])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(m[off + 4 * i + 2])) << 8) |
                   static_cast<uint32_t>(static_cast<unsigned char>(m[off + 4 * i + 3]));
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // Each variable takes its neighbour's old value, so the order from `hh` down to `a`
            // matters.
            hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
    }
    char out[65];
    // Each print's terminator is overwritten by the next eight digits; the last one fills the 65th
    // byte.
    for (int i = 0; i < 8; ++i) std::snprintf(out + 8 * i, 9, "%08x", h[i]);
    return std::string(out, 64);
}

// The bit patterns of non-negative floats, read as integers, rise with their values, so counting
// integers visits floats in order. `stride` must be at least 1, and f is called from several
// threads at once.
double over_floats(float from, float to, uint32_t stride, const std::function<double(const float*, int)>& f) {
    uint32_t lo, hi;
    std::memcpy(&lo, &from, sizeof lo);
    std::memcpy(&hi, &to, sizeof hi);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    constexpr int kRun = 4096;
    // Held in 64 bits, so stepping past the last 32-bit pattern ends the loops instead of wrapping
    // round.
    const uint64_t span = static_cast<uint64_t>(kRun) * stride;
    std::vector<double> worst(threads, 0.0);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::vector<float> run(kRun);
            // Blocks are dealt out in turn: with two threads and a stride of 1, thread 0 starts at
            // lo and lo + 8192, thread 1 at lo + 4096.
            for (uint64_t u = lo + t * span; u <= hi; u += threads * span) {
                int n = 0;
                for (uint64_t v = u; v < u + span && v <= hi; v += stride) {
                    const auto bits = static_cast<uint32_t>(v);
                    std::memcpy(&run[n++], &bits, sizeof bits);
                }
                // Each thread writes only its own slot, so no lock is needed, and the slots are
                // read after the joins. They start at 0, so a negative result does not show.
                worst[t] = std::max(worst[t], f(run.data(), n));
            }
        });
    for (auto& th : pool) th.join();
    return *std::max_element(worst.begin(), worst.end());
}

}  // namespace qtest
