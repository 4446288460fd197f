/*
 * Writes formatted or ready-made text to two C streams, first ending a pending progress line when
 * other text goes to the error stream, and turns fatal messages into exceptions.
 */
#include "console.h"

#include <vector>

namespace quavrel::app {

// Compares stream pointers, so after move_out_to_err() ordinary output ends a progress line too.
void Console::begin_line(std::FILE* f) {
    if (f == err_ && progress_shown_) {
        std::fputc('\n', err_);
        progress_shown_ = false;
    }
}

void Console::write(std::FILE* f, const char* fmt, va_list ap) {
    begin_line(f);
    std::vfprintf(f, fmt, ap);
}

void Console::out(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write(out_, fmt, ap);
    va_end(ap);
}

void Console::err(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    write(err_, fmt, ap);
    va_end(ap);
}

void Console::print(Stream s, const std::string& text) {
    std::FILE* f = s == Stream::Out ? out_ : err_;
    if (!text.empty()) begin_line(f);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

void Console::progress(const std::string& line) {
    // Skips begin_line() so that successive progress lines overwrite each other.
    std::fputs(line.c_str(), err_);
    progress_shown_ = true;
}

void fatal(Stream stream, int exit_code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    throw FatalError(stream, exit_code, std::move(msg));
}

}  // namespace quavrel::app
