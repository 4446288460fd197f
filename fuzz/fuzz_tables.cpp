// Any bytes as a table file of each kind (the allocation tables, model 1's
// boundary and threshold tables, model 2's threshold table), read by an
// encoder of the public interface from a table directory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "quavrel/quavrel.h"

namespace {

// Copies a file by hand: libFuzzer's timer signal interrupts system calls,
// and std::filesystem::copy_file throws on EINTR where a retry is all it takes.
void copy_file(const std::string& from, const std::string& to) {
    auto retry = [](auto call) {
        for (;;) {
            const auto r = call();
            if (r >= 0 || errno != EINTR) return r;
        }
    };
    const int in = retry([&] { return ::open(from.c_str(), O_RDONLY | O_CLOEXEC); });
    const int out = retry([&] { return ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); });
    if (in < 0 || out < 0) std::abort();
    char buf[65536];
    for (;;) {
        const ssize_t n = retry([&] { return ::read(in, buf, sizeof buf); });
        if (n < 0) std::abort();
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = retry([&] { return ::write(out, buf + done, static_cast<size_t>(n - done)); });
            if (w < 0) std::abort();
            done += w;
        }
    }
    ::close(in);
    ::close(out);  // EINTR on close of a regular file leaves it closed: nothing to retry
}

// The scratch directory holding the repository's tables; a run replaces one.
const std::string& tables_dir() {
    static const std::string dir = [] {
        const std::string d = fuzz::scratch_dir() + "/tables";
        std::filesystem::create_directories(d);
        for (const auto& e : std::filesystem::directory_iterator(QUAVREL_TABLES))
            copy_file(e.path().string(), d + "/" + e.path().filename().string());
        return d;
    }();
    return dir;
}

void restore(const std::string& name) {
    copy_file(std::string(QUAVREL_TABLES) + "/" + name, tables_dir() + "/" + name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string& dir = tables_dir();
    const int kind = data[0] % 3;
    ++data;
    --size;
    quavrel_settings s;
    quavrel_settings_init(&s);
    s.table_directory = dir.c_str();
    std::vector<std::string> replaced;
    if (kind == 0) {
        // alloc_0: 48 kHz stereo at 128 kbps, fast mode.
        fuzz::write_file(dir + "/alloc_0", data, size);
        replaced = {"alloc_0"};
        s.sample_rate = 48000;
        s.bitrate = 128;
        s.model = QUAVREL_MODEL_FIXED;
    } else if (kind == 1) {
        // Model 1 reads two files: split at the first NUL byte.
        const void* nul = std::memchr(data, 0, size);
        const size_t first = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
        fuzz::write_file(dir + "/2cb0", data, first);
        fuzz::write_file(dir + "/2th0", data + first + (nul ? 1 : 0), size - first - (nul ? 1 : 0));
        replaced = {"2cb0", "2th0"};
    } else {
        fuzz::write_file(dir + "/absthr_1", data, size);
        replaced = {"absthr_1"};
        s.model = QUAVREL_MODEL_2;
    }
    if (quavrel_encoder* e = quavrel_encoder_create(&s, nullptr)) {
        std::vector<int16_t> pcm(2 * 1152 * 2);
        for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
        std::vector<uint8_t> out(quavrel_encoder_max_bytes(e, 2 * 1152));
        if (quavrel_encode_s16(e, pcm.data(), 2 * 1152, out.data(), out.size()) < 0) __builtin_trap();
        quavrel_encoder_destroy(e);
    }
    for (const std::string& name : replaced) restore(name);
    return 0;
}
