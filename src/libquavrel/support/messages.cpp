#include "support/messages.h"

#include <cstdio>
#include <vector>

namespace quavrel {

void Messages::send(int level, const std::string& text) const {
    if (fn_) fn_(data_, level, without_line_break(text).c_str());
}

void Messages::notice(const char* fmt, ...) const {
    if (!fn_) return;
    va_list ap;
    va_start(ap, fmt);
    const std::string text = vformat(fmt, ap);
    va_end(ap);
    send(QUAVREL_MESSAGE_NOTICE, text);
}

void Messages::warning(const char* fmt, ...) const {
    if (!fn_) return;
    va_list ap;
    va_start(ap, fmt);
    const std::string text = vformat(fmt, ap);
    va_end(ap);
    send(QUAVREL_MESSAGE_WARNING, text);
}

void fail(int code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string detail = vformat(fmt, ap);
    va_end(ap);
    throw Failure(code, std::move(detail));
}

}  // namespace quavrel
