// The cost of resampling in the library: the same music at 48 kHz, coded as
// it is, and at 96 kHz, resampled to 48 kHz first.
//
//   quavrel_resample_bench MUSIC-48000.raw MUSIC-96000.raw [--reps N]
//
// Both files hold 16-bit stereo PCM (for example from
// `sox in.ogg -r 48000 -b 16 -c 2 -t raw a.raw` and the same with -r 96000).
// For model 1 and fast mode it prints the best of N runs of each in multiples
// of real time and what the resampling adds to the time of the coding.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quavrel/quavrel.h"

namespace {

std::vector<int16_t> read_raw(const char* path) {
    std::ifstream f(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> v(bytes.size() / 2);
    std::memcpy(v.data(), bytes.data(), v.size() * 2);
    return v;
}

int write_nothing(void*, const uint8_t*, size_t) { return 0; }

// Seconds to code `pcm` (stereo at `rate`) into a 48 kHz stream, best of `reps`.
double best_time(const std::vector<int16_t>& pcm, int rate, int model, int reps) {
    double best = 1e30;
    for (int r = 0; r < reps; ++r) {
        quavrel_settings s;
        quavrel_settings_init(&s);
        s.sample_rate = 48000;
        s.input_sample_rate = rate;
        s.model = model;
        s.write = write_nothing;
        int error = 0;
        quavrel_encoder* e = quavrel_encoder_create(&s, &error);
        if (!e) {
            std::fprintf(stderr, "encoder: %s\n", quavrel_strerror(error));
            std::exit(1);
        }
        const auto t0 = std::chrono::steady_clock::now();
        const size_t frames = pcm.size() / 2, chunk = 1152;
        for (size_t i = 0; i < frames; i += chunk)
            if (quavrel_encode_s16(e, pcm.data() + 2 * i, std::min(chunk, frames - i), nullptr, 0) < 0) std::exit(1);
        quavrel_encoder_finish(e, nullptr, 0);
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        quavrel_encoder_destroy(e);
        best = std::min(best, t);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MUSIC-48000.raw MUSIC-96000.raw [--reps N]\n", argv[0]);
        return 1;
    }
    int reps = 5;
    for (int i = 3; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[++i]));
    const auto at48 = read_raw(argv[1]), at96 = read_raw(argv[2]);
    const double seconds = static_cast<double>(at48.size() / 2) / 48000.0;
    std::printf("%.1f s of music, best of %d runs, multiples of real time\n", seconds, reps);
    for (const auto& [name, model] : {std::pair{"model 1", QUAVREL_MODEL_1}, std::pair{"fast", QUAVREL_MODEL_FIXED}}) {
        const double t48 = best_time(at48, 48000, model, reps);
        const double t96 = best_time(at96, 96000, model, reps);
        std::printf("%-8s 48 kHz as it is: %7.1fx   96 kHz resampled to 48: %7.1fx   resampling adds %.0f%%\n", name,
                    seconds / t48, seconds / t96, 100.0 * (t96 - t48) / t48);
    }
    return 0;
}
