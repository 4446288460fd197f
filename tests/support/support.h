// Helpers shared by the tests: temporary files, test signals, running the
// programs, and decoding their output with independent decoders.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "format/frame_header.h"
#include "support/messages.h"

namespace quavrel {
struct FrameInfo;
}

namespace qtest {

// A fresh directory below the system's temporary directory, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// Everything written to `f` so far (flushed, read from the start); leaves `f`
// at its end.
std::string contents(std::FILE* f);

// --- unit test helpers ------------------------------------------------------------

// A zero-filled array on the heap; *h is the array.
template <class T>
struct Heap {
    struct Boxed {
        T v{};
    };
    std::unique_ptr<Boxed> p = std::make_unique<Boxed>();
    T& operator*() { return p->v; }
};

// The program's console on two temporary files that can be read back.
struct CapturedConsole {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    quavrel::app::Console console{out, err};
    CapturedConsole() = default;
    ~CapturedConsole() {
        std::fclose(out);
        std::fclose(err);
    }
    CapturedConsole(const CapturedConsole&) = delete;
    CapturedConsole& operator=(const CapturedConsole&) = delete;
    std::string out_text() { return contents(out); }
    std::string err_text() { return contents(err); }
};

// The core's messages, kept by level.
struct CapturedMessages {
    std::string notices, warnings, errors;  // a line each
    int line_breaks = 0;                     // texts that came with a line break of their own
    quavrel::Messages messages{&CapturedMessages::receive, this};
    CapturedMessages() = default;
    CapturedMessages(const CapturedMessages&) = delete;
    CapturedMessages& operator=(const CapturedMessages&) = delete;
    static void receive(void* self, int level, const char* text);
};

// Points MPEGTABLES at the repository's table files; with `replace` false,
// only when it is not set already.
void use_repository_tables(bool replace = true);

// Points `fi` at bit allocation table `table` (read once from the
// repository's tables) and sets the stream's channel count and joint-stereo
// bound (-1: the table's sblimit).
void load_alloc_table(quavrel::FrameInfo& fi, int table, int channels, int joint_bound = -1);

// Bits the frame writer produces for this allocation, header to samples.
long frame_bits_written(const quavrel::FrameInfo& fi, const quavrel::ChannelBands& bit_alloc,
                        const quavrel::ChannelBands& scfsi, const quavrel::ScaleIndices& scalar);

// --- test signals (interleaved 16-bit samples) --------------------------------

struct Tone {
    double freq;       // Hz
    double amplitude;  // of full scale, 0..1
};
// Sum of tones per channel; channel c uses tones[c % tones.size()].
std::vector<int16_t> tones(const std::vector<std::vector<Tone>>& per_channel, int channels, long rate,
                           double seconds);
// Deterministic white noise of the given amplitude (of full scale).
std::vector<int16_t> noise(int channels, long rate, double seconds, double amplitude, uint32_t seed = 1);
// A music-like signal: a few harmonics with a slow envelope plus a little noise.
std::vector<int16_t> music(int channels, long rate, double seconds, uint32_t seed = 7);

std::string le16(const std::vector<int16_t>& samples);
std::string wav_bytes(const std::vector<int16_t>& samples, int channels, long rate);
void write_raw(const std::string& path, const std::vector<int16_t>& samples);
void write_wav(const std::string& path, const std::vector<int16_t>& samples, int channels, long rate);

// --- running the programs ------------------------------------------------------

struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};
inline const std::string kClosedStdin = "<closed>";
// Runs `program` with `args`; standard input from `stdin_path` (or /dev/null,
// or closed for kClosedStdin); `env` "NAME=value" sets, "NAME" unsets a variable.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& stdin_path = "", const std::string& env = "");
inline const char* quavrel_bin() { return QUAVREL_BIN; }
inline const char* quavrel_cbr_bin() { return QUAVREL_CBR_BIN; }

// --- decoding -------------------------------------------------------------------

struct Decoded {
    long rate = 0;
    int channels = 0;
    int frames = 0;
    std::vector<int16_t> pcm;  // interleaved
    bool ok = false;
    std::string error;
};
Decoded decode_mpg123(const std::string& path);

struct MadCheck {
    int frames = 0;
    int errors = 0;  // recoverable and fatal errors, CRC failures included
    std::string first_error;
    int channels = 0;
    std::vector<int16_t> pcm;  // interleaved, as libmad's synthesis gives it
};
MadCheck check_mad(const std::string& path);

// Signal-to-noise ratio in dB of `decoded` against `reference` (both
// interleaved, same channel count), with the codec's delay in samples per
// channel, over the samples from `skip` to the end of the shorter signal minus
// `skip`.
double snr_db(const std::vector<int16_t>& reference, const std::vector<int16_t>& decoded, int channels,
              int channel, int delay = 481, size_t skip = 4096);

// --- stream structure -------------------------------------------------------------

struct FrameHeaderBits {
    int id, layer, protection_bit, bitrate_index, sampling_frequency, padding_bit, private_bit, mode,
        mode_extension, copyright, original, emphasis;
    size_t offset;  // byte offset in the file
    size_t length;  // frame length in bytes from the header
};
// Walks the frames of a Layer II file by their headers; stops at the end or
// at the first position that is not a frame header.
std::vector<FrameHeaderBits> walk_frames(const std::string& bytes);

// A run of a program on a headerless input, and the stream it wrote.
struct Encoded {
    RunResult run;
    std::string bytes;
    std::vector<FrameHeaderBits> frames;
};
// Writes `pcm` to dir/in.raw and runs `program` with `args`, that input and
// dir/`output`.
Encoded encode_raw(const std::string& program, const std::vector<int16_t>& pcm, std::vector<std::string> args,
                   const TempDir& dir, const std::string& output = "out.mp2");

std::string sha256_hex(const std::string& bytes);

// Frames in the stream of `samples` sample frames: as many as it takes for the
// last one to come out past the encoder's delay of 481 samples (none for none).
inline size_t stream_frames(size_t samples) { return samples == 0 ? 0 : (samples + 481 + 1151) / 1152; }

inline bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
// A sampling rate as the -s option takes it: 44100 -> "44.1".
std::string khz(long rate);
// Appends v as 4 little-endian bytes.
void put_le32(std::string& s, uint32_t v);

// Every `stride`th float from `from` up to `to` (non-negative, by bit
// pattern), handed to f in runs of at most 4096 from all cores at once;
// returns the largest value f returns (0 when it is never called).
double over_floats(float from, float to, uint32_t stride, const std::function<double(const float*, int)>& f);

}  // namespace qtest
