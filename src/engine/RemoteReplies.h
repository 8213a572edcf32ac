#pragma once

// The replies of the two change routes read into plain values, apart from
// what the folder engine does with them, so that what a server may send can
// be checked without a server or an engine. A member whose number its value
// cannot hold is absent.

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/FileInfo.h"

// kelDepot.fileExHandler.getRedisFileModifyTime
struct ModifyTimeReply {
    int32_t resultCode = -1;
    bool haveTimes = false;                // "mtimes" is an array
    size_t timeCount = 0;
    std::optional<std::string> firstText;  // its first member, when that is text
    std::optional<int64_t> newestMs;       // that text (seconds) in milliseconds
};
ModifyTimeReply decodeModifyTimeReply(const json_t* reply);

// kelDepot.fileHandler.getAllTouchedItemsByFolder, all but its items.
struct ChangePageReply {
    int32_t resultCode = -1;
    std::optional<int32_t> rootActions;
    std::optional<int32_t> interval;  // read only beside "rootActions"
    std::optional<int64_t> sequence;
    const json_t* fileArr = nullptr;  // the item array, still inside the reply
};
ChangePageReply decodeChangePage(const json_t* reply);

struct PageItems {
    size_t count = 0;              // every item of the page
    std::vector<FileInfo> items;   // in page order
    std::string lastPath;          // the id path of the page's last item; "/0/" for none
};
PageItems readPageItems(const json_t* fileArr);
