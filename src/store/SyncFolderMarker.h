#pragma once

#include <jansson.h>

#include <cstdint>
#include <optional>
#include <string>

// The hidden marker file in every synchronised folder: it names the folder's
// row in the folder database, the sync folder's root on the server and the
// sync folder's unique id, so that a folder moved or renamed outside the
// system is still known as the same folder. Content: one compact JSON object
// {"id": "<row id>", "root": "<root fileId>", "uSyncId": "<unique id>"}.
struct SyncFolderMarker {
    int64_t id = -1;
    int64_t root = -1;
    std::optional<std::string> uSyncId;

    // Takes "id", "root" and "uSyncId" in this order; the first member that
    // is missing or not a string ends the reading.
    void fromJson(const json_t* value);
    // Same root and a unique id equal byte for byte; the row id is not
    // compared.
    bool matches(int64_t rootFileId, const std::string& uniqueId) const;
};

// The marker text for a folder's row.
std::string markerText(int64_t rowId, int64_t rootFileId, const std::string& uniqueId);

// At most the first 1024 bytes of the file, parsed as any JSON value; null
// when the file cannot be read or is not JSON. The caller releases the value.
json_t* readJsonFile(const std::string& path);

// The marker of the folder (markerFileName inside it) into the record; false
// when there is none or it is not JSON (the record keeps what it held).
bool readHiddenFile(const std::string& folderPath, SyncFolderMarker& marker);
