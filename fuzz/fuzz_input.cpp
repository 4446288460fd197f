// Any bytes as an input file: recognition and frame reading, with one or two
// channels asked for.
#include <cstdint>

#include "fuzz_support.h"
#include "input/audio_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string path = fuzz::scratch_dir() + "/input";
    // The first byte picks the stream configuration; the rest is the file.
    const int config = data[0];
    fuzz::write_file(path, data + 1, size - 1);
    quavrel::app::StreamHeader header;
    header.mode = config & 3;
    try {
        quavrel::app::AudioInput input(path, header, fuzz::null_console());
        const int channels = header.mode == 3 && !((config >> 2) & 1) ? 1 : 2;
        static quavrel::app::PcmFrame frame;
        // Bounded: the file holds at most a few hundred frames.
        for (int frames = 0; frames < 100000 && input.read_frame(frame, channels) != 0; ++frames) {
        }
        input.close();
    } catch (const quavrel::app::FatalError&) {
    }
    return 0;
}
