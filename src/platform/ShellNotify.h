#pragma once

#include <cstdint>
#include <string>
#include <vector>

// There is no file manager to tell about changed paths here. Each notice is
// logged and kept in a small in-process record (the latest ones only), which
// is what tests read.
struct ShellNotice {
    int32_t eventId = 0;
    int32_t flags = 0;
    std::string path;
    bool refreshAll = false;  // a request to refresh every open window
};

constexpr int32_t kShellUpdateDir = 0x1000;
constexpr int32_t kShellUpdateItem = 0x2000;
constexpr int32_t kShellPathFlag = 5;
constexpr int32_t kShellIdListFlag = 0;

void shellNotify(int32_t eventId, int32_t flags, const std::string& path);
void shellRefreshAll();

std::vector<ShellNotice> recentShellNotices();
void clearShellNotices();

// An item or folder changed.
void notifyPath(const std::string& path, bool isFolder);
// The script's notice: a percent-encoded path (empty: refresh everything), an
// event id, and a number that is only logged.
void notifyExplorer_1(const std::string& encodedPath, int32_t eventId, int64_t number);
