// Shared pieces of the fuzz targets: a private scratch directory and a
// console that discards everything.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "console.h"

namespace fuzz {

// A directory of this process's own, created once and removed at exit.
inline const std::string& scratch_dir() {
    static const struct Dir {
        std::string path;
        Dir() {
            char tmpl[] = "/tmp/quavrel-fuzz-XXXXXX";
            if (!mkdtemp(tmpl)) std::abort();
            path = tmpl;
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } dir;
    return dir.path;
}

// Retries what libFuzzer's timer signal interrupts (EINTR).
inline void write_file(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* f;
    while (!(f = std::fopen(path.c_str(), "wb")))
        if (errno != EINTR) std::abort();
    for (size_t done = 0; done < size;) {
        done += std::fwrite(data + done, 1, size - done, f);
        if (done < size) {
            if (errno != EINTR) std::abort();
            std::clearerr(f);
        }
    }
    while (std::fflush(f) != 0) {
        if (errno != EINTR) std::abort();
        std::clearerr(f);
    }
    std::fclose(f);
}

inline quavrel::app::Console& null_console() {
    static std::FILE* null = std::fopen("/dev/null", "w");
    static quavrel::app::Console console(null, null);
    return console;
}

}  // namespace fuzz
