// A C++20 program on the C++ layer: the same stream as consumer_c.
#include <cstdio>
#include <vector>

#include <quavrel/quavrel.hpp>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    try {
        quavrel::Encoder enc(quavrel::default_settings());
        // Interleaved stereo: 88200 sample frames of two values, two seconds at 44.1 kHz.
        std::vector<int16_t> pcm(2 * 88200);
        for (size_t i = 0; i < pcm.size() / 2; ++i)
            pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(static_cast<long>(i * 37 % 16000) - 8000);
        std::vector<uint8_t> out;
        // Both calls get the same vector, and the file is written after finish, so that the tail
        // is part of the size compared below.
        enc.encode(std::span<const int16_t>(pcm), out);
        enc.finish(out);
        std::FILE* f = std::fopen(argv[1], "wb");
        const bool ok = f && std::fwrite(out.data(), 1, out.size(), f) == out.size();
        // fclose is tested before ok, so the file is closed even after a short write.
        if (!f || std::fclose(f) != 0 || !ok) return 1;
        std::printf("C++%ld, C++ layer: %zu bytes, last frame %llu\n", static_cast<long>(__cplusplus), out.size(),
                    static_cast<unsigned long long>(enc.last_frame().number));
    } catch (const quavrel::Error& x) {
        // Errors of the C++ layer arrive here as exceptions, not as return codes to test after
        // each call.
        std::fprintf(stderr, "%s\n", x.what());
        return 1;
    }
    return 0;
}
