// AIFF and AIFF-C files: the chunk walk and the checks of what it found.
#pragma once

#include <cstdint>
#include <string>

#include "console.h"
#include "input/byte_stream.h"
#include "input/sample_format.h"

namespace quavrel::app {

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

}  // namespace quavrel::app
