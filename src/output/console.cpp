/*
 * Writes printf-style text to the two streams and turns a fatal message into an exception.
 */
#include "output/console.h"

#include <vector>

namespace quavrel::app {

void Console::out(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(out_, fmt, ap);
    va_end(ap);
}

void Console::err(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(err_, fmt, ap);
    va_end(ap);
}

void Console::print(Stream s, const std::string& text) {
    std::FILE* f = s == Stream::Out ? out_ : err_;
    std::fwrite(text.data(), 1, text.size(), f);
    // Flushed at once, unlike out() and err(), which leave it to stdio or a flush call.
    std::fflush(f);
}

void fatal(Stream stream, int exit_code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Formatted here, as the arguments are gone once the exception unwinds.
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    throw FatalError(stream, exit_code, std::move(msg));
}

}  // namespace quavrel::app
