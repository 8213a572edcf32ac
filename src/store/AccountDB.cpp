/*
 * Reads the account's settings, sync folders and user from one SQLite file and writes back a few
 * columns of syncFolders. Folder queries share one path: a select goes through walkFolders to
 * folderRow, which decodes each row and hands it to the caller's function while the select is
 * still running. Single numbers go through readInt64, which returns 0 when there is nothing to
 * read. Failures come in two kinds: unreadable settings or session id end the process, while the
 * other reads and the writes are logged and the caller carries on. The connection must be open
 * before any of these queries run.
 */
#include "store/AccountDB.h"

#include <jansson.h>

#include "base/FatalExit.h"
#include "base/PathText.h"
#include "base/Settings.h"
#include "base/SyncSettings.h"
#include "platform/Log.h"
#include "store/SqlText.h"

namespace {

// int64_t may be long on some platforms, while %lld needs long long exactly.
long long ll(int64_t v) { return static_cast<long long>(v); }

// Only a failed query ends the process. A key without a row is a success in which the callback
// never runs, so the target keeps the value it had before the call.
void settingOrExit(sqlite3* db, const char* sql, DBConnection::RowCallback callback, void* target,
                   int exitCode) {
    if (DBConnection::execNoError(db, sql, callback, target, "reading a setting") != SQLITE_OK)
        fatalExit(exitCode);
}

struct FolderWalk {
    const AccountDB::FolderFunction* fn;
};

// Looks a value up by column name, so the order of a select list does not matter. An SQL null and
// a column that was not selected both read as empty text, which decimalValue turns into 0.
const char* column(int columns, char** values, char** names, const char* name) {
    for (int i = 0; i < columns; ++i)
        if (names[i] && std::string(names[i]) == name) return values[i] ? values[i] : "";
    return "";
}

// Called by sqlite3_exec once for each row. The root record, path and id list live only for this
// call, so the caller's function must copy what it wants to keep.
int folderRow(void* target, int columns, char** values, char** names) {
    const AccountDB::FolderFunction& fn = *static_cast<FolderWalk*>(target)->fn;
    int32_t syncId = static_cast<int32_t>(decimalValue(column(columns, values, names, "id")));
    std::string localPath = column(columns, values, names, "localPath");

    json_error_t error;
    const char* rootText = column(columns, values, names, "fileInfo");
    json_t* rootJson = json_loads(rootText, JSON_DECODE_ANY, &error);
    FileInfo root = rootJson ? FileInfo(rootJson) : FileInfo();
    // The record has copied its members out of the JSON by now. After a failed parse the pointer
    // is null, which json_decref accepts.
    json_decref(rootJson);

    std::vector<int64_t> excluded;
    // The column holds bare numbers separated by commas; the brackets make it a JSON array. For
    // example, 12,15 becomes [12,15] and yields two ids, and a null column becomes an empty array.
    // An element that is not an integer is added as 0, and text that does not parse leaves the
    // list empty.
    std::string list = std::string("[") + column(columns, values, names, "exludeIds") + "]";
    if (json_t* ids = json_loads(list.c_str(), 0, &error)) {
        size_t i;
        json_t* element;
        json_array_foreach(ids, i, element) excluded.push_back(json_integer_value(element));
        json_decref(ids);
    }

    int32_t status = static_cast<int32_t>(decimalValue(column(columns, values, names, "status")));
    int64_t firstSyncTime = decimalValue(column(columns, values, names, "firstSyncTime"));
    int64_t createTime = decimalValue(column(columns, values, names, "createTime"));
    int32_t syncType = static_cast<int32_t>(decimalValue(column(columns, values, names, "syncType")));
    logOut("firstSeq:%lld, createTime:%lld\n", ll(firstSyncTime), ll(createTime));
    // Rows with another status are dropped here and not in the SQL, so the rule holds for the
    // lookup by id too. A null status reads as 0 and passes.
    if (status == 0) fn(syncId, root, localPath, excluded, firstSyncTime, createTime, syncType);
    // Any other result would make sqlite3_exec stop at this row and return SQLITE_ABORT.
    return 0;
}

}  // namespace

// The path is fixed here, so dataDir must be set before the object is made.
AccountDB::AccountDB(StatusPoster* owner) : DBConnection(joinPath(dataDir, "db.sqlite"), owner) {}

void AccountDB::loadSettings() {
    // Works on a copy of the current values, so nobody sees a half-read set and a number whose key
    // is missing stays as it was.
    SyncSettings::Values values = *currentSyncSettings();
    settingOrExit(connection, "select value from settings where key='syncTimeInterval'",
                  readFloatColumn, &values.syncTimeInterval, 45);
    settingOrExit(connection, "select value from settings where key='replaceStrategy'",
                  readIntColumn, &values.replaceStrategy, 46);
    settingOrExit(connection, "select value from settings where key='localDeleteStrategy'",
                  readIntColumn, &values.localDeleteStrategy, 47);
    settingOrExit(connection, "select value from settings where key='remoteDeleteStrategy'",
                  readIntColumn, &values.remoteDeleteStrategy, 48);
    // Both delete strategies are published as 0 whatever the table holds; reading them still
    // matters in that a failed read ends the process.
    values.remoteDeleteStrategy = 0;
    values.localDeleteStrategy = 0;
    std::string extText;
    settingOrExit(connection, "select value from settings where key='extRuledOut'", readTextColumn,
                  &extText, 49);
    values.extRuledOut = SyncSettings::parseExtRuledOut(extText);
    // The values are logged before they are published because publish takes them by move.
    logOut("--%d--%d--%d--%f--\n", values.replaceStrategy, values.localDeleteStrategy,
           values.remoteDeleteStrategy, static_cast<double>(values.syncTimeInterval));
    for (const std::string& ext : values.extRuledOut) logOut("extRuledOut:%s\n", ext.c_str());
    if (!syncSettings) syncSettings = new SyncSettings;
    syncSettings->publish(std::move(values));
}

void AccountDB::walkFolders(const std::string& sql, const FolderFunction& fn) {
    // The walk can live on the stack because sqlite3_exec returns only after the last row. If the
    // query fails midway, the rows already passed to the function are not taken back.
    FolderWalk walk{&fn};
    execNoError(connection, sql, folderRow, &walk, "reading the sync folders");
}

// Passes on the folders of the current user and enterprise whose fileId is neither 0 nor null.
void AccountDB::getSyncFolders(const FolderFunction& fn) {
    walkFolders(sqlFormat("select id, localPath,fileInfo,exludeIds,status, firstSyncTime, "
                          "createTime, syncType from syncFolders where account='%lld' and "
                          "enterpriseId=%d and fileId != 0",
                          ll(userId), enterpriseId),
                fn);
}

// Has no condition on account or fileId, so it also finds a folder whose fileId is still 0. The
// status check in folderRow still applies, so the function may not be called at all.
void AccountDB::getSyncFolderById(int32_t syncId, const FolderFunction& fn) {
    walkFolders(sqlFormat("select id, localPath,fileInfo, exludeIds, status, firstSyncTime, "
                          "createTime, syncType from syncFolders where id=%d",
                          syncId),
                fn);
}

// Values are bound rather than formatted into the text because names and JSON may contain quotes.
// An id without a row changes nothing and counts as success.
void AccountDB::updateSyncFolder(int32_t syncId, int64_t fileId, const FileInfo& root,
                                 bool withLastSync) {
    const char* sql = withLastSync
                          ? "update syncFolders set fileId=?, name=?, fileInfo=?, lastSyncTime=? "
                            "where id=?"
                          : "update syncFolders set fileId=?, name=?, fileInfo=? where id=?";
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(connection, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        // Must stay alive until sqlite3_step returns, since the bindings below do not copy their
        // text. A record that cannot be encoded, such as one whose name is not UTF-8, ends the
        // process in toJson.
        std::string json = root.toJson();
        // Counts the placeholders in the order of the SQL text: the id of the where clause is
        // number 5 with the sync time and number 4 without it.
        int i = 1;
        sqlite3_bind_int64(stmt, i++, fileId);
        sqlite3_bind_text(stmt, i++, root.fileName.data(), static_cast<int>(root.fileName.size()),
                          SQLITE_STATIC);
        sqlite3_bind_text(stmt, i++, json.data(), static_cast<int>(json.size()), SQLITE_STATIC);
        if (withLastSync) sqlite3_bind_int64(stmt, i++, root.ctime);
        sqlite3_bind_int64(stmt, i++, syncId);
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK)
        logOut("updating the sync folder %d failed, %d: %s\n", syncId, rc, sqlite3_errmsg(connection));
    sqlite3_finalize(stmt);
}

void AccountDB::getSessionId(std::string& out) {
    // Makes a missing row give empty text instead of whatever the caller passed in.
    out.clear();
    if (execNoError(connection, "select value from settings where key='sessionId'", readTextColumn,
                    &out, "reading the session id") != SQLITE_OK)
        fatalExit(49);
}

// No row, a null and a failed query all give 0, so callers cannot tell these from a stored 0.
int64_t AccountDB::readInt64(const std::string& sql, const char* purpose) {
    int64_t value = 0;
    execNoError(connection, sql, readInt64Column, &value, purpose);
    return value;
}

int64_t AccountDB::getUserId() { return readInt64("select id from user", "reading the user id"); }

int64_t AccountDB::getLastSyncTime(int32_t syncId) {
    return readInt64(sqlFormat("select lastSyncTime from syncFolders where id=%d", syncId),
                     "reading the last sync time");
}

int64_t AccountDB::getLastParseTime(int32_t syncId) {
    return readInt64(sqlFormat("select lastParseTime from syncFolders where id=%d", syncId),
                     "reading the last scan time");
}

// This setter and the two below do not call beforeWrite, so each update commits by itself unless a
// transaction is already open on the connection.
void AccountDB::setLastSyncTime(int32_t syncId, int64_t value) {
    execNoError(connection,
                sqlFormat("update syncFolders set lastSyncTime=%lld where id=%d;", ll(value), syncId),
                nullptr, nullptr, "writing the last sync time");
}

void AccountDB::setFirstSyncTime(int32_t syncId, int64_t value) {
    execNoError(connection,
                sqlFormat("update syncFolders set firstSyncTime=%lld where id=%d", ll(value), syncId),
                nullptr, nullptr, "writing the first sync time");
}

void AccountDB::setLastParseTime(int32_t syncId, int64_t value) {
    execNoError(connection,
                sqlFormat("update syncFolders set lastParseTime=%lld where id=%d", ll(value), syncId),
                nullptr, nullptr, "writing the last scan time");
}
