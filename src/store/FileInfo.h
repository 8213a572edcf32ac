#pragma once

// FileInfo: the record of one file or folder that every subsystem passes
// around (a row of halvo_files, a server item, a queued operation's payload),
// its value tables, its JSON read form (a server item object) and write form
// (the root record kept in syncFolders), and the decimal text of ids, which
// travel as text in every JSON document.

#include <jansson.h>

#include <cstdint>
#include <string>

// l_status: the state of one item's synchronisation. No other value is written.
enum LocalStatus : int32_t {
    SYNCED = 0,
    NOT_DOWNLOADED = 1,
    NOT_UPLOADED = 3,
    DELETED_LOCALLY = 4,
    RENAMED_LOCALLY = 5,
    MOVED_LOCALLY = 6,
    MODIFIED_LOCALLY = 8,
    NO_PERMISSION = 10,
    UPLOAD_NOT_ALLOWED = 11,
    NEW_VERSION_NOT_ALLOWED = 12,
    DELETED_LOCALLY_KEPT = 13,
    REMOVED_REMOTELY_KEPT = 14,
    PARENT_MISSING = 15,
    GONE_ON_SERVER = 16,
    UPLOAD_FAILED = 18,
    DOWNLOAD_FAILED = 19,
    DELETE_REFUSED = 21,
    RENAME_REFUSED = 22,
    MOVE_REFUSED = 23,
    DELETE_BLOCKED = 24,
    RENAME_BLOCKED = 25,
    MOVE_BLOCKED = 26,
    DOWNLOAD_RETRY = 28,
    TEMP_FILE_ERROR = 29,
    UPLOAD_REJECTED = 30,
    RULED_OUT_REMOTE = 31,
    RULED_OUT_LOCAL = 32,
    FILE_TOO_BIG = 33,
};

// r_status (JSON "status"). A local row also takes 1 once removed locally.
enum RemoteStatus : int32_t {
    REMOTE_PRESENT = 0,
    REMOTE_RECYCLED = 1,
    REMOTE_DELETED = 2,
};

// type
enum ItemType : int32_t {
    TYPE_FILE = 1,
    TYPE_FOLDER = 2,
};

// actions, as the server sends them; other bits are kept and written back.
enum ActionBits : int32_t {
    RIGHT_SEE = 0x1,
    RIGHT_CREATE_FOLDER = 0x4,
    RIGHT_DOWNLOAD = 0x20,
    RIGHT_REMOVE = 0x100,
    RIGHT_RENAME = 0x200,
    RIGHT_UPLOAD_FILE = 0x400,
    RIGHT_UPLOAD_VERSION = 0x800,
};

// Whether the new rights let us put something into the folder that the old
// ones did not.
inline bool gainedWritingRights(int32_t oldRights, int32_t newRights) {
    const int32_t writing = RIGHT_CREATE_FOLDER | RIGHT_UPLOAD_FILE | RIGHT_REMOVE;
    return (newRights & writing & ~oldRights) != 0;
}

struct FileInfo {
    int32_t syncId = -1;
    int64_t id = -1;               // row id in halvo_files; -1 = no row
    int64_t fileId = -1;           // -1 = not on the server (yet)
    int64_t ownerId = -1;
    int64_t creatorId = -1;
    std::string fileName;
    int32_t l_status = NOT_DOWNLOADED;
    int32_t r_status = REMOTE_PRESENT;
    int64_t parentId = -1;
    std::string path;              // database path; a server item's id path until converted
    int32_t currentVersion = 0;
    int64_t currentVersionSize = 0;
    int32_t latestVersion = 0;
    int32_t type = 0;
    int32_t fileType = 0;          // the server's category, never interpreted
    int64_t fileSize = 0;
    int32_t actions = 0;
    int64_t mTime = 0;             // seconds
    int64_t ctime = 0;             // milliseconds; no column in halvo_files
    char digest[33] = {};          // 32 lowercase hex digits; empty when unknown
    int64_t batchId = 0;           // 0 = no upload batch
    int32_t mark = 1;              // 1 when the rights came from the server
    int64_t lockUser = 0;          // 0 or less = not locked
    std::string lockUserName;

    FileInfo() = default;

    // The read form of a server item object; null gives the defaults. Every
    // key may be absent; a key of an unexpected JSON type ends the reading
    // there, and the rights check still runs. A number its member cannot
    // hold is taken as absent.
    explicit FileInfo(const json_t* item);

    // The read form of one item of a change page, which is taken whole or
    // not at all: false, with the member's key, when a number lies beyond
    // its member's range or a text holds a NUL.
    static bool readServerItem(const json_t* item, FileInfo& out, std::string& member);

    // A new local item; its creator is the process-wide userId.
    FileInfo(int32_t type, int64_t ownerId, const std::string& fileName, int32_t l_status,
             int64_t parentId, const std::string& path, int64_t currentVersionSize);

    // The write form; ends the process with code 6 when no text results.
    std::string toJson() const;

private:
    void read(const json_t* item, std::string* refused);
};

std::string toDecimalString(int64_t value);
std::string toUnsignedDecimalString(uint64_t value);
