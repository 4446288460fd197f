// Encoding speed in multiples of real time, per mode, for a 44.1 kHz stereo
// music-like signal. Usage: quavrel_bench [seconds of audio] (default 180).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quavrel/quavrel.h"

namespace {

void write_signal(const std::string& path, double seconds) {
    const long rate = 44100;
    const size_t n = static_cast<size_t>(seconds * rate);
    std::vector<int16_t> pcm(2 * n);
    uint32_t seed = 7;
    const double notes[] = {220.0, 277.18, 329.63, 440.0, 554.37};
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const int note = static_cast<int>(t * 4) % 5;
        for (int c = 0; c < 2; ++c) {
            double v = 0;
            for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * notes[(note + c) % 5] * h * t) / h;
            seed = seed * 1664525u + 1013904223u;
            v = v * 0.25 * (0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t)) + 0.02 * ((seed >> 8) / 8388608.0 - 1.0);
            pcm[2 * i + static_cast<size_t>(c)] = static_cast<int16_t>(std::lround(v * 32767.0));
        }
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(pcm.data(), 2, pcm.size(), f) != pcm.size()) std::exit(1);
    std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 180.0;
    const auto dir = std::filesystem::temp_directory_path();
    const std::string in = (dir / "quavrel-bench.raw").string();
    write_signal(in, seconds);
    std::vector<int16_t> pcm;
    {
        std::FILE* f = std::fopen(in.c_str(), "rb");
        if (!f) return 1;
        std::fseek(f, 0, SEEK_END);
        pcm.resize(static_cast<size_t>(std::ftell(f)) / 2);
        std::rewind(f);
        if (std::fread(pcm.data(), 2, pcm.size(), f) != pcm.size()) return 1;
        std::fclose(f);
        std::remove(in.c_str());
    }

    struct Mode {
        const char* name;
        void (*set)(quavrel_settings&);
    } modes[] = {
        {"fast (-f)", [](quavrel_settings& s) { s.model = QUAVREL_MODEL_FIXED; }},
        {"model 1 (default)", [](quavrel_settings&) {}},
        {"model 2 (-p 2)", [](quavrel_settings& s) { s.model = QUAVREL_MODEL_2; }},
        {"quick (-q 10)", [](quavrel_settings& s) { s.quick_interval = 10; }},
        {"vbr (-v 5, model 1)", [](quavrel_settings& s) { s.vbr = 1; s.vbr_level = 5; s.mode = QUAVREL_MODE_STEREO; }},
        {"stereo 384 crc (-m s -b 384 -e, model 1)",
         [](quavrel_settings& s) { s.mode = QUAVREL_MODE_STEREO; s.bitrate = 384; s.error_protection = 1; }},
    };
    std::printf("%.0f s of 44.1 kHz stereo, in-process through the public interface\n", seconds);
    const size_t frames = pcm.size() / 2;
    for (const Mode& m : modes) {
        quavrel_settings s;
        quavrel_settings_init(&s);
        m.set(s);
        s.write = [](void*, const uint8_t*, size_t) { return 0; };
        const auto t0 = std::chrono::steady_clock::now();
        int error = 0;
        quavrel_encoder* e = quavrel_encoder_create(&s, &error);
        if (!e) {
            std::printf("%-44s failed: %s\n", m.name, quavrel_strerror(error));
            continue;
        }
        const int64_t r = quavrel_encode_s16(e, pcm.data(), frames, nullptr, 0);
        quavrel_encoder_finish(e, nullptr, 0);
        quavrel_encoder_destroy(e);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%-44s %8.1f x real time  (%.2f s%s)\n", m.name, seconds / elapsed, elapsed, r < 0 ? ", failed" : "");
    }
    return 0;
}
