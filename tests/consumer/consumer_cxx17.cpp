// A C++17 program on the C header alone: the same stream as consumer_c,
// through a write callback.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <quavrel/quavrel.h>

// The package must leave a program that includes only the C header at its own standard.
static_assert(__cplusplus == 201703L, "built as C++17");

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    quavrel_settings s;
    quavrel_settings_init(&s);
    s.write = [](void* file, const uint8_t* bytes, size_t size) {
        return std::fwrite(bytes, 1, size, static_cast<std::FILE*>(file)) == size ? 0 : -1;
    };
    s.write_data = f;
    int error = 0;
    quavrel_encoder* e = quavrel_encoder_create(&s, &error);
    if (!e) return 1;
    std::vector<int16_t> pcm(2 * 88200);
    for (size_t i = 0; i < pcm.size() / 2; ++i)
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(static_cast<long>(i * 37 % 16000) - 8000);
    // In pieces that are no frame long.
    int64_t total = 0;
    for (size_t i = 0; i < pcm.size() / 2 && total >= 0; i += 1000) {
        const size_t n = std::min<size_t>(1000, pcm.size() / 2 - i);
        const int64_t r = quavrel_encode_s16(e, pcm.data() + 2 * i, n, nullptr, 0);
        total = r < 0 ? r : total + r;
    }
    const int64_t r = total < 0 ? total : quavrel_encoder_finish(e, nullptr, 0);
    quavrel_encoder_destroy(e);
    const bool ok = r >= 0 && std::fclose(f) == 0;
    std::printf("C++%ld, C header: %lld bytes\n", static_cast<long>(__cplusplus), static_cast<long long>(total + r));
    return ok ? 0 : 1;
}
