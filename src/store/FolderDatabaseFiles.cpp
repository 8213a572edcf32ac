/*
 * Builds the path of a sync folder's database and renames that database, with its companions, to
 * an unused name beside it. One free name is chosen for the whole set, and a list of the
 * companions already renamed lets a later failure be undone.
 */
#include "store/FolderDatabaseFiles.h"

#include <cerrno>
#include <ctime>
#include <vector>

#include "base/PathText.h"
#include "base/Settings.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "store/FileInfo.h"

namespace {

const char* const kCompanions[] = {"-wal", "-shm"};

std::string timeStamp() {
    std::time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// A name none of whose three files exists yet.
std::string freeAsideName(const std::string& dbPath, const std::string& label) {
    const std::string stem = dbPath + "." + label + "-" + timeStamp();
    // Two moves with one label in the same second share a stem: the first keeps it bare, the
    // second ends in "-2".
    for (int n = 1;; ++n) {
        std::string name = n == 1 ? stem : stem + "-" + std::to_string(n);
        bool taken = pathExists(name);
        // A leftover companion alone also rules the name out.
        for (const char* c : kCompanions) taken = taken || pathExists(name + c);
        if (!taken) return name;
    }
}

}  // namespace

std::string folderDatabasePath(int32_t syncId) {
    return joinPath(dataDir, "data" + toDecimalString(syncId) + ".sqlite");
}

bool moveFolderDatabaseAside(const std::string& dbPath, const std::string& label,
                             std::string* movedTo) {
    if (!pathExists(dbPath)) return false;
    const std::string aside = freeAsideName(dbPath, label);
    std::vector<std::string> moved;
    // The list never holds the database itself: its rename comes last, so nothing after it can
    // fail.
    auto putBack = [&] {
        for (const std::string& suffix : moved) renameUtf8(aside + suffix, dbPath + suffix);
    };
    for (const char* suffix : kCompanions) {
        if (!pathExists(dbPath + suffix)) continue;
        if (renameUtf8(dbPath + suffix, aside + suffix) != 0) {
            // errno is read before putBack, whose renames could change it.
            logOut("can not move %s%s aside, error %d\n", dbPath.c_str(), suffix, errno);
            putBack();
            return false;
        }
        moved.push_back(suffix);
    }
    if (renameUtf8(dbPath, aside) != 0) {
        logOut("can not move %s aside, error %d\n", dbPath.c_str(), errno);
        putBack();
        return false;
    }
    logOut("the database %s was moved aside to %s\n", dbPath.c_str(), aside.c_str());
    if (movedTo) *movedTo = aside;
    return true;
}
