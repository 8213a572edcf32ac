#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/Log.h"

// Log lines wait in the process's own buffer for a moment: what was logged
// before a capture starts goes out before it, and what was logged while it
// ran is in it.
inline void captureStdout() {
    flushLogs();
    testing::internal::CaptureStdout();
}

inline std::string capturedStdout() {
    flushLogs();
    return testing::internal::GetCapturedStdout();
}

inline void captureStderr() {
    flushLogs();
    testing::internal::CaptureStderr();
}

inline std::string capturedStderr() {
    flushLogs();
    return testing::internal::GetCapturedStderr();
}
