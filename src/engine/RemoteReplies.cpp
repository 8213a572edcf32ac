#include "engine/RemoteReplies.h"

#include "link/FileHandlerApi.h"
#include "store/DBConnection.h"

ModifyTimeReply decodeModifyTimeReply(const json_t* reply) {
    ModifyTimeReply r;
    r.resultCode = FileHandlerApi::resultCodeOf(reply);
    const json_t* mtimes = json_object_get(reply, "mtimes");
    r.haveTimes = json_is_array(mtimes);
    if (!r.haveTimes) return r;
    r.timeCount = json_array_size(mtimes);
    const json_t* first = json_array_get(mtimes, 0);
    if (json_is_string(first)) {
        r.firstText = json_string_value(first);
        r.newestMs = decimalValue(json_string_value(first)) * 1000;
    }
    return r;
}

ChangePageReply decodeChangePage(const json_t* reply) {
    ChangePageReply r;
    r.resultCode = FileHandlerApi::resultCodeOf(reply);
    const json_t* rootActions = json_object_get(reply, "rootActions");
    if (json_is_integer(rootActions)) {
        r.rootActions = static_cast<int32_t>(json_integer_value(rootActions));
        const json_t* interval = json_object_get(reply, "interval");
        if (json_is_integer(interval)) r.interval = static_cast<int32_t>(json_integer_value(interval));
    }
    const json_t* sequence = json_object_get(reply, "sequence");
    if (json_is_string(sequence)) r.sequence = decimalValue(json_string_value(sequence));
    const json_t* fileArr = json_object_get(reply, "fileArr");
    if (json_is_array(fileArr)) r.fileArr = fileArr;
    return r;
}

PageItems readPageItems(const json_t* fileArr) {
    PageItems page;
    page.count = json_array_size(fileArr);
    page.items.reserve(page.count);
    for (size_t i = 0; i < page.count; ++i) page.items.emplace_back(json_array_get(fileArr, i));
    page.lastPath = page.count != 0 ? page.items.back().path : std::string("/0/");
    return page;
}
