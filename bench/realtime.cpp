// Encoding speed in multiples of real time, per mode, for a 44.1 kHz stereo
// music-like signal. Usage: quavrel_bench [seconds of audio] (default 180).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/encoder.h"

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
    const std::string out = (dir / "quavrel-bench.mp2").string();
    write_signal(in, seconds);

    struct Mode {
        const char* name;
        std::vector<std::string> options;
    } modes[] = {
        {"fast (-f)", {"-f"}},
        {"model 1 (default)", {}},
        {"model 2 (-p 2)", {"-p", "2"}},
        {"quick (-q 10)", {"-q", "10"}},
        {"vbr (-v 5, model 1)", {"-v", "5"}},
        {"stereo 384 crc (-m s -b 384 -e, model 1)", {"-m", "s", "-b", "384", "-e"}},
    };
    std::FILE* null = std::fopen("/dev/null", "w");
    std::printf("%.0f s of 44.1 kHz stereo\n", seconds);
    for (const Mode& m : modes) {
        std::vector<std::string> words = {"quavrel"};
        words.insert(words.end(), m.options.begin(), m.options.end());
        words.insert(words.end(), {in, out});
        std::vector<const char*> args;
        for (const auto& w : words) args.push_back(w.c_str());
        quavrel::Console console(null, null);
        const auto t0 = std::chrono::steady_clock::now();
        int code;
        try {
            quavrel::Encoder encoder(console);
            code = encoder.run(static_cast<int>(args.size()), args.data());
        } catch (const quavrel::FatalError& e) {
            std::printf("%-44s failed: %s", m.name, e.what());
            continue;
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%-44s %8.1f x real time  (%.2f s, exit %d)\n", m.name, seconds / elapsed, elapsed, code);
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return 0;
}
