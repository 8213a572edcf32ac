#pragma once

// The one way the process ends on a state the engine cannot recover from.
// Logs "FATAL EXIT <code>", flushes both standard streams and leaves with
// _exit, so no static destructor or atexit handler runs under the engine's
// threads. A parent sees the low 8 bits of the code.
[[noreturn]] void fatalExit(int code);
