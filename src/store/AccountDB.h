#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/DBConnection.h"
#include "store/FileInfo.h"

// The system's view of db.sqlite in the data directory, which the desktop
// application creates and fills: the synchronisation settings, the sync
// folders of the account and the user. The system only reads it, apart from
// a few columns of syncFolders.
class AccountDB : public DBConnection {
public:
    // Sync id, root record, local path, excluded server ids, first sync
    // time, creation time, sync type.
    using FolderFunction =
        std::function<void(int32_t, const FileInfo&, const std::string&, const std::vector<int64_t>&,
                           int64_t, int64_t, int32_t)>;

    explicit AccountDB(StatusPoster* owner);

    // Reads the settings table into a new settings object and publishes it
    // whole; a missing key keeps the previous value.
    void loadSettings();
    void getSyncFolders(const FolderFunction& fn);
    void getSyncFolderById(int32_t syncId, const FolderFunction& fn);
    void updateSyncFolder(int32_t syncId, int64_t fileId, const FileInfo& root, bool withLastSync);
    void getSessionId(std::string& out);
    int64_t getUserId();
    int64_t getLastSyncTime(int32_t syncId);
    int64_t getLastParseTime(int32_t syncId);
    void setLastSyncTime(int32_t syncId, int64_t value);
    void setFirstSyncTime(int32_t syncId, int64_t value);
    void setLastParseTime(int32_t syncId, int64_t value);

private:
    void walkFolders(const std::string& sql, const FolderFunction& fn);
    int64_t readInt64(const std::string& sql, const char* purpose);
};
