/*
 * Formats printf-style text and passes it on, either to the message callback or as the detail of a
 * thrown Failure. Without a callback, messages are dropped before any formatting.
 */
#include "support/messages.h"

#include <cstdio>
#include <vector>

namespace quavrel {

void Messages::send(int level, const std::string& text) const {
    // The text is a temporary, so the callback must copy whatever it keeps after returning.
    if (fn_) fn_(data_, level, without_line_break(text).c_str());
}

void Messages::notice(const char* fmt, ...) const {
    if (!fn_) return;
    va_list ap;
    va_start(ap, fmt);
    const std::string text = vformat_text(fmt, ap);
    va_end(ap);
    send(QUAVREL_MESSAGE_NOTICE, text);
}

void Messages::warning(const char* fmt, ...) const {
    if (!fn_) return;
    va_list ap;
    va_start(ap, fmt);
    const std::string text = vformat_text(fmt, ap);
    va_end(ap);
    send(QUAVREL_MESSAGE_WARNING, text);
}

std::string vformat_text(const char* fmt, va_list ap) {
    // A va_list can be walked only once, so the measuring pass uses a copy.
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n <= 0) return {};
    // One more for the terminating zero: "abc" needs 4 bytes, and 3 are returned.
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), fmt, ap);
    return std::string(buf.data(), static_cast<size_t>(n));
}

std::string format_text(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat_text(fmt, ap);
    va_end(ap);
    return s;
}

void fail(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string detail = vformat_text(fmt, ap);
    va_end(ap);
    throw Failure(code, std::move(detail));
}

}  // namespace quavrel
