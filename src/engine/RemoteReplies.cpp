/*
 * Reads parsed JSON replies into plain structs in which absent or unusable members keep their
 * defaults, so a caller tests a flag or an optional instead of the JSON. The item array that
 * decodeChangePage passes on has the form readPageItems turns into FileInfo rows. That array is
 * borrowed from the reply, so the reply has to outlive its reading.
 */
#include "engine/RemoteReplies.h"

#include "link/FileHandlerApi.h"
#include "platform/Log.h"
#include "store/DBConnection.h"
#include "store/ServerJson.h"

ModifyTimeReply decodeModifyTimeReply(const json_t* reply) {
    ModifyTimeReply r;
    r.resultCode = FileHandlerApi::resultCodeOf(reply);
    const json_t* mtimes = json_object_get(reply, "mtimes");
    r.haveTimes = json_is_array(mtimes);
    if (!r.haveTimes) return r;
    r.timeCount = json_array_size(mtimes);
    // An empty array gives null here, which fails the string test: haveTimes is then true with
    // timeCount 0 and no text.
    const json_t* first = json_array_get(mtimes, 0);
    if (json_is_string(first)) {
        r.firstText = json_string_value(first);
        int64_t seconds;
        // The bounds keep the multiplication from overflowing. "1700000000" becomes 1700000000000;
        // text that fails a test leaves newestMs unset, though firstText is kept.
        if (decimalInRange(json_string_value(first), seconds) && seconds <= INT64_MAX / 1000 &&
            seconds >= INT64_MIN / 1000) {
            r.newestMs = seconds * 1000;
        }
    }
    return r;
}

ChangePageReply decodeChangePage(const json_t* reply) {
    ChangePageReply r;
    r.resultCode = FileHandlerApi::resultCodeOf(reply);
    r.rootActions = int32Member(reply, "rootActions");
    if (r.rootActions) r.interval = int32Member(reply, "interval");
    r.sequence = decimalMember(reply, "sequence");
    const json_t* fileArr = json_object_get(reply, "fileArr");
    if (json_is_array(fileArr)) r.fileArr = fileArr;
    return r;
}

PageItems readPageItems(const json_t* fileArr) {
    PageItems page;
    // Items left out below still count, so count can exceed items.size().
    page.count = json_array_size(fileArr);
    page.items.reserve(page.count);
    page.lastPath = "/0/";
    for (size_t i = 0; i < page.count; ++i) {
        const json_t* element = json_array_get(fileArr, i);
        FileInfo item;
        std::string member;
        if (FileInfo::readServerItem(element, item, member)) {
            // Copied before the move below, after which item.path can no longer be relied on.
            if (i + 1 == page.count) page.lastPath = item.path;
            page.items.push_back(std::move(item));
            continue;
        }
        const json_t* fileId = json_object_get(element, "fileId");
        logOut("server item %zu (fileId %s) cannot be read (%s), it is left out\n", i,
               json_is_string(fileId) ? json_string_value(fileId) : "?", member.c_str());
        // The next page still starts after it.
        if (i + 1 == page.count) page.lastPath = FileInfo(element).path;
    }
    return page;
}
