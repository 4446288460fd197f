// Messages and failures of the encoding core.
//
// The core never prints: what it has to say goes to the message callback of
// its settings, and a failure is a Failure exception carrying an error code
// of the public interface and its detail, caught at the interface and turned
// into the code the call returns.
#pragma once

#include <cstdarg>
#include <exception>
#include <string>

#include "quavrel/quavrel.h"

namespace quavrel {

// Messages and failure details travel without a line break at their end,
// as quavrel_strerror's texts do.
inline std::string without_line_break(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

class Messages {
public:
    Messages() = default;
    Messages(quavrel_message_fn fn, void* data) : fn_(fn), data_(data) {}

    void notice(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void warning(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    void send(int level, const std::string& text) const;

private:
    quavrel_message_fn fn_ = nullptr;
    void* data_ = nullptr;
};

class Failure : public std::exception {
public:
    Failure(int code, std::string detail) : code_(code), detail_(std::move(detail)) {}
    int code() const { return code_; }
    const char* what() const noexcept override { return detail_.c_str(); }

private:
    int code_;
    std::string detail_;
};

// Throws a Failure with the formatted detail.
[[noreturn]] void fail(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// printf-style formatting into a std::string.
std::string vformat_text(const char* fmt, va_list ap);
std::string format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quavrel
