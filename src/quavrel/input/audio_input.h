// Audio input: opening the input, recognising its format (WAV, AIFF,
// headerless PCM, standard input) and delivering one frame at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "console.h"
#include "input/byte_stream.h"
#include "input/sample_format.h"
#include "input/stream_header.h"

namespace quavrel::app {

constexpr int FRAME_SAMPLES = 1152;  // sample frames per Layer II frame

// Whether `name` names standard input (-, /dev/stdin, /dev/fd/0, /proc/self/fd/0).
bool names_standard_input(const std::string& name);

// Announced total of an input of unknown length: read to its end.
constexpr uint64_t UNKNOWN_TOTAL = ~uint64_t{0};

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

}  // namespace quavrel::app
