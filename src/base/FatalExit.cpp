#include "base/FatalExit.h"

#include <cstdio>
#include <unistd.h>

void fatalExit(int code) {
    std::fprintf(stdout, "FATAL EXIT %d\n", code);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}
