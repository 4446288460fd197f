// Shared pieces of the fuzz targets: a private scratch directory and a
// console that discards everything.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "output/console.h"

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

inline void write_file(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

inline quavrel::app::Console& null_console() {
    static std::FILE* null = std::fopen("/dev/null", "w");
    static quavrel::app::Console console(null, null);
    return console;
}

}  // namespace fuzz
