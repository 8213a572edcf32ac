#include "base/Logger.h"

#include "base/FatalExit.h"
#include "base/PathText.h"
#include "base/Settings.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"

Logger::Logger() {
    std::string logDir = joinPath(dataDir, "log");
    struct stat st;
    if (statPath(logDir, &st) != 0 && mkdirUtf8(logDir, kPrivateDirMode) != 0) {
        logOut("can not create the log path...\n");
        fatalExit(50);
    }
    debugLog = fopenUtf8(joinPath(logDir, "debug.log"), "a", kPrivateFileMode);
}

Logger::~Logger() {
    if (debugLog) std::fclose(debugLog);
}
