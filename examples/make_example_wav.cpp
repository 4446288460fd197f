// Writes a short 44.1 kHz stereo WAV file (a chord with a slow tremolo) to
// encode as a first example: make_example_wav example.wav
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

// Emits the low bytes of v least significant first, the order WAV fields and samples need,
// whatever the host's own order: 44100 (0xAC44) in four bytes is 44 AC 00 00.
static void put(std::FILE* f, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), f);
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "example.wav";
    const uint32_t rate = 44100, frames = rate * 5;
    std::FILE* f = std::fopen(path, "wb");
    if (!f) {
        std::perror(path);
        return 1;
    }
    const uint32_t data = frames * 4;
    std::fputs("RIFF", f);
    // The RIFF size counts what follows this field: 36 header bytes plus 882000 of samples,
    // 882036.
    put(f, 36 + data, 4);
    std::fputs("WAVEfmt ", f);
    put(f, 16, 4);
    put(f, 1, 2);
    put(f, 2, 2);
    put(f, rate, 4);
    put(f, rate * 4, 4);
    put(f, 4, 2);
    put(f, 16, 2);
    std::fputs("data", f);
    put(f, data, 4);
    const double chord[2][3] = {{261.63, 329.63, 392.0}, {196.0, 293.66, 440.0}};
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        for (int c = 0; c < 2; ++c) {
            double v = 0;
            for (double hz : chord[c]) v += std::sin(2 * M_PI * hz * t);
            // The tremolo factor swings between 0.5 and 1, so three sines peak at 0.6 at most,
            // about 19660 once scaled, within 16 bits.
            v *= 0.2 * (0.75 + 0.25 * std::sin(2 * M_PI * 3 * t));
            put(f, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767))), 2);
        }
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
