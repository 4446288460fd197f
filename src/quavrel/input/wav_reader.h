// RIFF/WAVE files: the chunk walk and the checks of what it found.
#pragma once

#include <cstdint>
#include <string>

#include "console.h"
#include "input/byte_stream.h"
#include "input/sample_format.h"
#include "input/stream_header.h"

namespace quavrel::app {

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

// Accepts the walked file or ends the run (exit 1) with the reason, printing
// the recognition messages; sets the header's rate, and for one channel its
// mode. Returns how the samples are stored.
SampleFormat check_wav(const std::string& name, const WavInfo& w, StreamHeader& header, Console& console);

constexpr uint32_t UNKNOWN_SIZE = 0xFFFFFFFFu;  // a WAV data size that means "to the end"

}  // namespace quavrel::app
