#include "base/FatalExit.h"

#include <unistd.h>

#include "platform/Log.h"

void fatalExit(int code) {
    logOut("FATAL EXIT %d\n", code);
    flushLogs();
    _exit(code);
}
