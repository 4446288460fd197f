// Times the library on PCM held in memory, as a program that embeds it feeds
// it: nothing is read or written, so what the encoder's own threads give
// shows apart from a program's input and output.
//
//   quavrel_library_bench FILE.raw [--threads LIST] [--reps N] [--chunk FRAMES]
//
// FILE.raw holds 16-bit stereo 44.1 kHz PCM (as quavrel_bench --input takes).
// For each mode and thread count (LIST like 1,2,4,8; 0 is one per core) it
// prints the best of N runs in multiples of real time, and the speed-up over
// the first count. Every run must give the stream of the first run of its
// mode (a hash of the bytes); a mismatch is reported and fails the run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "quavrel/quavrel.h"

namespace {

constexpr double kRate = 44100.0;

struct Mode {
    const char* name;
    int model;
    int quick;
    int vbr;
    int bitrate;
    int crc;
    int mode;
};

struct Sink {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a
    uint64_t bytes = 0;
};

int on_write(void* data, const uint8_t* bytes, size_t size) {
    Sink& s = *static_cast<Sink*>(data);
    for (size_t i = 0; i < size; ++i) s.hash = (s.hash ^ bytes[i]) * 1099511628211ull;
    s.bytes += size;
    return 0;
}

// One run; false when the encoder refuses. `seconds` covers the encoding
// from the first call to the finish, not the making of the encoder.
bool encode(const Mode& m, int threads, const std::vector<int16_t>& pcm, size_t chunk, Sink& sink, double& seconds) {
    quavrel_settings s;
    quavrel_settings_init(&s);
    s.model = m.model;
    s.quick_interval = m.quick;
    s.vbr = m.vbr;
    s.bitrate = m.bitrate;
    s.error_protection = m.crc;
    s.mode = m.mode;
    s.threads = threads;
    s.write = on_write;
    s.write_data = &sink;
    int error = 0;
    quavrel_encoder* e = quavrel_encoder_create(&s, &error);
    if (!e) {
        std::fprintf(stderr, "encoder refused: %s\n", quavrel_strerror(error));
        return false;
    }
    const size_t frames = pcm.size() / 2;
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (size_t at = 0; at < frames && ok; at += chunk)
        ok = quavrel_encode_s16(e, pcm.data() + 2 * at, std::min(chunk, frames - at), nullptr, 0) >= 0;
    ok = ok && quavrel_encoder_finish(e, nullptr, 0) >= 0;
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) std::fprintf(stderr, "encoding failed: %s\n", quavrel_encoder_error_message(e));
    quavrel_encoder_destroy(e);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, list = "1,2,4,8";
    int reps = 5;
    size_t chunk = 1152;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--threads") list = value();
        else if (a == "--reps") reps = std::max(1, std::atoi(value().c_str()));
        else if (a == "--chunk") chunk = static_cast<size_t>(std::max(1, std::atoi(value().c_str())));
        else if (input.empty() && a[0] != '-') input = a;
        else {
            std::fprintf(stderr, "usage: quavrel_library_bench FILE.raw [--threads LIST] [--reps N] [--chunk FRAMES]\n");
            return 2;
        }
    }
    if (input.empty()) {
        std::fprintf(stderr, "usage: quavrel_library_bench FILE.raw [--threads LIST] [--reps N] [--chunk FRAMES]\n");
        return 2;
    }
    std::ifstream f(input, std::ios::binary | std::ios::ate);
    const std::streamoff size = f ? static_cast<std::streamoff>(f.tellg()) : 0;
    std::vector<int16_t> pcm(static_cast<size_t>(size / 4 * 2));
    if (pcm.empty() || !f.seekg(0) || !f.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2))) {
        std::fprintf(stderr, "cannot read %s\n", input.c_str());
        return 2;
    }
    const double audio = static_cast<double>(pcm.size() / 2) / kRate;

    std::vector<int> threads;
    for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        threads.push_back(std::atoi(list.substr(at, comma - at).c_str()));
        at = comma + 1;
    }
    const Mode modes[] = {
        {"fast (-f)", QUAVREL_MODEL_FIXED, 0, 0, 192, 0, QUAVREL_MODE_JOINT_STEREO},
        {"model 1 (default)", QUAVREL_MODEL_1, 0, 0, 192, 0, QUAVREL_MODE_JOINT_STEREO},
        {"model 2 (-p 2)", QUAVREL_MODEL_2, 0, 0, 192, 0, QUAVREL_MODE_JOINT_STEREO},
        {"quick (-q 10)", QUAVREL_MODEL_1, 10, 0, 192, 0, QUAVREL_MODE_JOINT_STEREO},
        {"vbr (-v 5)", QUAVREL_MODEL_1, 0, 1, 192, 0, QUAVREL_MODE_JOINT_STEREO},
        {"stereo 384 crc", QUAVREL_MODEL_1, 0, 0, 384, 1, QUAVREL_MODE_STEREO},
    };
    std::printf("%.1f s of audio in memory, %zu sample frames per call, best of %d; x real time\n", audio, chunk,
                reps);
    std::printf("%-20s", "mode");
    for (int t : threads) std::printf("  %8s", ("-j " + std::to_string(t)).c_str());
    std::printf("  speed-up over -j %d\n", threads[0]);
    int status = 0;
    for (const Mode& m : modes) {
        std::vector<double> best(threads.size(), 1e300);
        uint64_t hash = 0;
        bool have = false;
        for (int r = 0; r < reps; ++r)
            for (size_t k = 0; k < threads.size(); ++k) {
                Sink sink;
                double seconds = 0;
                if (!encode(m, threads[k], pcm, chunk, sink, seconds)) return 1;
                if (!have) {
                    hash = sink.hash;
                    have = true;
                } else if (sink.hash != hash) {
                    std::fprintf(stderr, "%s at -j %d: bytes differ\n", m.name, threads[k]);
                    status = 1;
                }
                best[k] = std::min(best[k], seconds);
            }
        std::printf("%-20s", m.name);
        for (double b : best) std::printf("  %8.0f", audio / b);
        for (size_t k = 1; k < threads.size(); ++k) std::printf("  %5.2fx", best[0] / best[k]);
        std::printf("\n");
    }
    return status;
}
