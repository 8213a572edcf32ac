/*
 * Turns a folder's marker between JSON text and a record, and decides whether a record belongs to
 * a given sync folder. Reading runs from readHiddenFile through readJsonFile, which caps and
 * parses the file, to fromJson, which fills the record; markerText makes the text for the other
 * way. Both numbers travel as decimal strings, not as JSON numbers.
 */
#include "store/SyncFolderMarker.h"

#include "base/PathText.h"
#include "base/Settings.h"
#include "platform/SafeFile.h"
#include "store/DBConnection.h"
#include "store/FileInfo.h"

namespace {

constexpr size_t kMarkerReadLimit = 1024;

}  // namespace

void SyncFolderMarker::fromJson(const json_t* value) {
    if (!json_is_object(value)) return;
    const json_t* member = json_object_get(value, "id");
    if (!json_is_string(member)) return;
    id = decimalValue(json_string_value(member));
    member = json_object_get(value, "root");
    if (!json_is_string(member)) return;
    root = decimalValue(json_string_value(member));
    member = json_object_get(value, "uSyncId");
    if (!json_is_string(member)) return;
    uSyncId = std::string(json_string_value(member), json_string_length(member));
}

bool SyncFolderMarker::matches(int64_t rootFileId, const std::string& uniqueId) const {
    // A record that holds no unique id matches nothing, not even an empty uniqueId.
    return root == rootFileId && uSyncId && *uSyncId == uniqueId;
}

std::string markerText(int64_t rowId, int64_t rootFileId, const std::string& uniqueId) {
    json_t* object = json_object();
    json_object_set_new(object, "id", json_string(toDecimalString(rowId).c_str()));
    json_object_set_new(object, "root", json_string(toDecimalString(rootFileId).c_str()));
    json_object_set_new(object, "uSyncId", json_stringn(uniqueId.data(), uniqueId.size()));
    char* text = json_dumps(object, JSON_PRESERVE_ORDER);
    std::string result = text ? text : "";
    free(text);
    json_decref(object);
    return result;
}

json_t* readJsonFile(const std::string& path) {
    std::string head;
    // A longer file is cut at the limit, and a JSON object cut short does not parse, so it gives
    // null.
    if (!readFileHead(path, kMarkerReadLimit, head)) return nullptr;
    json_error_t error;
    return json_loadb(head.data(), head.size(), JSON_DECODE_ANY, &error);
}

bool readHiddenFile(const std::string& folderPath, SyncFolderMarker& marker) {
    json_t* value = readJsonFile(joinPath(folderPath, markerFileName));
    if (!value) return false;
    // A number or an array is valid JSON too: it leaves the record as it was, and the result is
    // still true.
    marker.fromJson(value);
    json_decref(value);
    return true;
}
