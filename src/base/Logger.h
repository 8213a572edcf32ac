#pragma once

// Logger: the owner of the log directory "log" in the data directory. Its
// construction makes sure the directory exists (or ends the process with
// code 50) and keeps "debug.log" in it open for appending; nothing writes to
// the file. Created once by the binding and kept in the pointer `logger`.

#include <cstdio>

class Logger {
public:
    Logger();
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    FILE* debugLog = nullptr;  // null when debug.log could not be opened
};
