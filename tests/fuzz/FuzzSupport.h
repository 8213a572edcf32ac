#pragma once

// What the fuzz targets share. Each target is one function over arbitrary
// bytes; libFuzzer drives it in the fuzz build, and the regression driver
// runs it over the corpus files in the test build. A broken property ends
// the process as a crash does, so both report it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition)                                                               \
    do {                                                                                    \
        if (!(condition)) {                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

namespace fuzz {

// The engine's diagnostics go to standard output; thousands of runs a second
// would spend their time writing them.
inline void quietLogs() {
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
}

inline std::string bytes(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace fuzz
