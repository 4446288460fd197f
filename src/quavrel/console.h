// Console output and fatal errors.
//
// Every message of the encoder goes through a Console, so that the core can be
// driven from tests with its output captured. A fatal error is a FatalError
// exception carrying the message, the stream it belongs on and the process
// exit code; the program's main() catches it once, prints it and exits.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "text_format.h"

namespace quavrel::app {

enum class Stream { Out, Err };

class Console {
public:
    explicit Console(std::FILE* out = stdout, std::FILE* err = stderr) : out_(out), err_(err) {}

    void out(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void err(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void print(Stream s, const std::string& text);
    // A line that the next one overwrites (it ends in a carriage return);
    // any other text on the error stream first ends it.
    void progress(const std::string& line);
    void flush_err() { std::fflush(err_); }
    void flush() { std::fflush(out_); std::fflush(err_); }

    // Standard output carries the encoded stream: report there on the error stream.
    void move_out_to_err() { std::fflush(out_); out_ = err_; }

    std::FILE* err_file() const { return err_; }
    // Whether everything written to standard output so far reached it.
    bool out_ok() { return std::fflush(out_) == 0 && !std::ferror(out_); }

private:
    void write(std::FILE* f, const char* fmt, va_list ap);
    void begin_line(std::FILE* f);

    std::FILE* out_;
    std::FILE* err_;
    bool progress_shown_ = false;  // the error stream's cursor is on a progress line
};

class FatalError : public std::runtime_error {
public:
    FatalError(Stream stream, int exit_code, std::string message)
        : std::runtime_error(std::move(message)), stream_(stream), exit_code_(exit_code) {}
    Stream stream() const { return stream_; }
    int exit_code() const { return exit_code_; }

private:
    Stream stream_;
    int exit_code_;
};

// Throws FatalError with the formatted message.
[[noreturn]] void fatal(Stream stream, int exit_code, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace quavrel::app
