#pragma once

#include <cstddef>

// Diagnostics are free-form printf-style lines; most go to standard output,
// a few (endpoint failures, the INI reader, transfer progress and libcurl's
// batch messages) to standard error. The format is checked by the compiler.
void logOut(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logErr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Text that is already formatted, as it is, on standard error.
void logErrText(const char* text, size_t size);

// Lines are buffered in the process and written within a moment; this writes
// whatever waits now (an exit through exit() does so by itself).
void flushLogs();
