// The reply of the change query as the engine reads it before it applies
// anything: its members, and its page of items with the unreadable ones
// left out.

#include <jansson.h>

#include "FuzzSupport.h"
#include "engine/RemoteReplies.h"
#include "store/ServerJson.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json_error_t error;
    json_t* reply = loadServerJson(reinterpret_cast<const char*>(data), size, error);
    if (!reply) return 0;
    const ChangePageReply r = decodeChangePage(reply);
    FUZZ_CHECK(!r.interval || r.rootActions);
    if (r.fileArr) {
        FUZZ_CHECK(json_is_array(r.fileArr) && json_object_get(reply, "fileArr") == r.fileArr);
        const PageItems page = readPageItems(r.fileArr);
        FUZZ_CHECK(page.count == json_array_size(r.fileArr));
        FUZZ_CHECK(page.items.size() <= page.count);
        if (page.count == 0) FUZZ_CHECK(page.lastPath == "/0/");
        for (const FileInfo& item : page.items) FUZZ_CHECK(item.ctime % 1000 == 0);
    }
    json_decref(reply);
    return 0;
}
