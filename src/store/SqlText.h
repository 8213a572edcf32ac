#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

// printf into a string, for statement texts that carry only numbers.
inline std::string sqlFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string sqlFormat(const char* fmt, ...) {
    // Most texts fit the buffer and are formatted once.
    char small[512];
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    std::string text;
    if (n > 0 && static_cast<size_t>(n) < sizeof small) {
        text.assign(small, static_cast<size_t>(n));
    } else if (n > 0) {
        text.assign(static_cast<size_t>(n), '\0');
        std::vsnprintf(&text[0], text.size() + 1, fmt, again);
    }
    va_end(again);
    return text;
}
