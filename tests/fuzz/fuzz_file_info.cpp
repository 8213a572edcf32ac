// Server JSON into FileInfo: the reply form and the page item form agree on
// every item the page takes, a refused item names a member it has, and the
// write form reads back to the same fields.

#include <jansson.h>

#include <set>
#include <string>

#include "FuzzSupport.h"
#include "store/FileInfo.h"
#include "store/ServerJson.h"

namespace {

// The names a refusal may report; checkItem aborts on any other.
const std::set<std::string>& members() {
    static const std::set<std::string> known = {
        "fileId", "ownerId", "creatorId", "fileName", "parentId", "path", "type", "currentVersion", "latestVer",
        "status", "actions", "fileSize", "currentVersionSize", "ctime", "lockedByUser", "lockedByUserName"};
    return known;
}

// Leaves out ctime and the lock fields, which checkItem compares between the two readers but not
// after the write and read back.
void sameWriteForm(const FileInfo& a, const FileInfo& b) {
    FUZZ_CHECK(a.fileId == b.fileId && a.ownerId == b.ownerId && a.creatorId == b.creatorId);
    FUZZ_CHECK(a.fileName == b.fileName && a.parentId == b.parentId && a.path == b.path);
    FUZZ_CHECK(a.type == b.type && a.currentVersion == b.currentVersion && a.latestVersion == b.latestVersion);
    FUZZ_CHECK(a.r_status == b.r_status && a.actions == b.actions);
    FUZZ_CHECK(a.fileSize == b.fileSize && a.currentVersionSize == b.currentVersionSize);
}

// Reads one value in both forms, then writes the first reading as JSON and reads that again. The
// value may be any JSON, not just an object.
void checkItem(const json_t* value) {
    const FileInfo reply(value);
    FileInfo item;
    std::string member;
    const bool taken = FileInfo::readServerItem(value, item, member);
    FUZZ_CHECK(taken == member.empty());
    if (taken) {
        sameWriteForm(reply, item);
        FUZZ_CHECK(item.ctime == reply.ctime && item.lockUser == reply.lockUser);
        FUZZ_CHECK(item.lockUserName == reply.lockUserName && item.l_status == reply.l_status);
        FUZZ_CHECK(item.ctime % 1000 == 0);
    } else {
        // A refusal must blame a member that is present: an absent one is no ground for refusing
        // the item.
        FUZZ_CHECK(members().count(member) == 1);
        FUZZ_CHECK(json_object_get(value, member.c_str()) != nullptr);
    }

    // Done for refused items as well, since the reply form reports no refusal and its result must
    // still survive the round trip.
    const std::string written = reply.toJson();
    json_error_t error;
    json_t* parsed = loadServerJson(written.data(), written.size(), error);
    FUZZ_CHECK(parsed != nullptr);
    sameWriteForm(reply, FileInfo(parsed));
    json_decref(parsed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json_error_t error;
    json_t* value = loadServerJson(reinterpret_cast<const char*>(data), size, error);
    if (!value) return 0;
    checkItem(value);
    if (json_is_array(value)) {
        // The first 64 elements are checked one by one, which bounds the work per input.
        // json_array_get only lends an element, so the array alone is released.
        for (size_t i = 0; i < json_array_size(value) && i < 64; ++i) checkItem(json_array_get(value, i));
    }
    json_decref(value);
    return 0;
}
