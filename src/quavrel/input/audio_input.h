// Audio input: opening the input, recognising its format (WAV, AIFF,
// headerless PCM, standard input) and delivering one frame at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "console.h"
#include "input/byte_stream.h"
#include "input/stream_header.h"

namespace quavrel::app {

constexpr int FRAME_SAMPLES = 1152;  // sample frames per Layer II frame

// Whether `name` names standard input (-, /dev/stdin, /dev/fd/0, /proc/self/fd/0).
bool names_standard_input(const std::string& name);

// Announced total of an input of unknown length: read to its end.
constexpr uint64_t UNKNOWN_TOTAL = ~uint64_t{0};

// How the input stores a sample value.
enum class SampleFormat { S16, S24, S32, F32, F64 };

// How headerless input stores its samples (the command line's --raw-*).
struct RawFormat {
    bool given = false;   // any of them was given
    int channels = 0;     // 0: as many as the channel mode codes
    SampleFormat format = SampleFormat::S16;
    bool big_endian = false;
};

// What recognition found out about the input.
struct InputInfo {
    uint64_t total = UNKNOWN_TOTAL;  // announced number of sample values
    uint64_t expected = 0;           // values the input holds, when known (progress); else 0
    bool big_endian = false;         // AIFF sound data
    SampleFormat format = SampleFormat::S16;
    int file_channels = 0;           // channel count the file's header states; 0 = not known
};

// One frame of interleaved values as read: 16-bit integers, 24- and 32-bit
// integers as 32-bit ones (24 bits left-justified), or for the float formats
// floats of nominal range -1..1. They stay valid until the next read.
struct PcmFrame {
    PcmFrame() = default;
    PcmFrame(const PcmFrame&) = delete;
    PcmFrame& operator=(const PcmFrame&) = delete;

    const int16_t* s16 = own_s16;
    const float* f32 = own_f32;
    const int32_t* s32 = own_s32;
    bool is_float = false;
    bool is_s32 = false;
    // Where values are converted to. The 16-bit little-endian values of a
    // regular file are read several frames at a time and used where they
    // were read, with no copy.
    int16_t own_s16[2 * FRAME_SAMPLES];
    float own_f32[2 * FRAME_SAMPLES];
    int32_t own_s32[2 * FRAME_SAMPLES];
};

class AudioInput {
public:
    // Opens `name` for binary reading ("Could not find" on failure, exit 1),
    // recognises its format and positions it at the first sample. May set the
    // header's rate (from the file) and, for one-channel files, mode 3 and
    // mode_extension 0. Prints the recognition messages. Standard input is
    // recognised from the stream, without seeking.
    // `raw` tells how a headerless input stores its samples. "-" is standard
    // input.
    AudioInput(const std::string& name, StreamHeader& header, Console& console, const RawFormat& raw = {});
    ~AudioInput();
    AudioInput(const AudioInput&) = delete;
    AudioInput& operator=(const AudioInput&) = delete;

    // Reads the next frame of `channels` interleaved channels into `frame`,
    // a short last frame completed with zeros; returns the number of values
    // obtained after completion (1152 per channel), or 0 at the end of the
    // input. A read error is fatal (exit 1).
    unsigned read_frame(PcmFrame& frame, int channels);

    // Closes the input; false when closing fails.
    bool close();

    // Values delivered so far, zero completion not counted.
    uint64_t values_read() const;

    const InputInfo& info() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The AIFF (and AIFF-C) header fields that recognition uses.
struct AiffInfo {
    int16_t num_channels = 0;
    uint32_t sample_frames = 0;
    int16_t sample_size = 0;
    double sample_rate = 0;
    uint32_t sound_chunk = 0;   // 0x53534E44 ("SSND") once a sound chunk was seen
    uint32_t sound_offset = 0;
    uint32_t block_size = 0;
    uint32_t sound_bytes = 0;   // sample bytes the SSND chunk declares
    bool aifc = false;
    uint32_t compression = 0x4E4F4E45;  // "NONE"; AIFF-C files name theirs in COMM
    const char* broken = nullptr;       // why the walk stopped early, if it did
};

// Walks the FORM/AIFF or FORM/AIFC chunks from the start of `in`. Returns the
// offset of the first sample, 0 when no usable sound chunk was found (see
// info.broken), or -1 when the input is not an AIFF file.
long walk_aiff_chunks(ByteStream& in, AiffInfo& info);

// Accepts the walked file or ends the run (exit 1) with the reason; returns
// how its samples are stored.
SampleFormat check_aiff(const std::string& name, const AiffInfo& info, bool& big_endian, Console& console);

// The RIFF/WAVE header fields that recognition uses.
struct WavInfo {
    bool have_fmt = false;
    uint16_t format = 0;        // format code; for WAVE_FORMAT_EXTENSIBLE the sub-format's,
                                // when it is one of the standard codes
    bool extensible = false;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t block_align = 0;
    uint16_t bits = 0;
    bool have_data = false;
    uint64_t data_pos = 0;
    uint32_t data_size = 0;     // 0 and 0xFFFFFFFF: up to the end of the file
    const char* broken = nullptr;
};

constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// Whether bytes 8..11 of `in` are "WAVE"; if so walks the chunks, leaving `in`
// just past the header of the data chunk when the format chunk precedes it.
bool walk_wav_chunks(ByteStream& in, WavInfo& info);

// The kind of a file that is neither WAV nor AIFF but opens with the
// signature of another audio or container format, or is text ("an Ogg
// file", ...); empty for anything else, which is taken as headerless PCM.
// Reads from the start of `in` and leaves its position undefined.
std::string foreign_format(ByteStream& in);

}  // namespace quavrel::app
