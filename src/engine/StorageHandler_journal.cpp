// The journal of a change page's local renames. A page is applied inside one
// transaction, but the renames it makes on disk happen at once: a crash
// before the commit leaves the rows at their old paths and the items at
// their new ones, and a scan would then take every renamed item for one
// deleted locally and one new, and delete it on the server. So each rename
// is first written, flushed, into a small file beside the folder database;
// the file goes once the page is committed. A journal found at the start
// (or before a scan) is settled: a row still at the rename's old path whose
// item now lies at the new one follows it there.

#include <jansson.h>
#include <sys/stat.h>

#include <string>

#include "base/PathText.h"
#include "engine/StorageHandler.h"
#include "platform/BeneathRoot.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/SafeFile.h"
#include "store/FolderDatabaseFiles.h"
#include "store/SyncFolderMarker.h"

namespace {

// Far more than the renames of any page.
constexpr size_t kJournalLimit = 64 * 1024 * 1024;

}  // namespace

std::string StorageHandler::renameJournalPath() const {
    return folderDatabasePath(syncId) + ".renames";
}

bool StorageHandler::journalServerRename(const FileInfo& row, const FileInfo& item) {
    json_t* entry = json_pack("{s:I,s:s,s:s,s:s,s:I}", "fileId", static_cast<json_int_t>(row.fileId),
                              "from", row.path.c_str(), "to", item.path.c_str(), "fileName",
                              item.fileName.c_str(), "parentId",
                              static_cast<json_int_t>(item.parentId));
    char* text = entry ? json_dumps(entry, JSON_COMPACT) : nullptr;
    json_decref(entry);
    if (!text) return false;
    const bool written = appendDurably(renameJournalPath(), std::string(text) + "\n");
    free(text);
    if (written) journalInUse = true;
    return written;
}

void StorageHandler::clearRenameJournal() {
    if (!journalInUse) return;
    journalInUse = false;
    const std::string path = renameJournalPath();
    if (pathExists(path) && removeUtf8(path) != 0)
        logOut("can not remove %s, it is settled again at the next start\n", path.c_str());
}

void StorageHandler::settleInterruptedRenames() {
    const std::string path = renameJournalPath();
    std::string text;
    if (!pathExists(path) || !readFileHead(path, kJournalLimit, text)) return;
    logOut("%s: the renames of a change page that was not committed are settled\n", path.c_str());
    const BeneathRoot tree = localTree();
    taskDB->beginT();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A line cut by the crash is a rename that never began.
        if (end == std::string::npos) break;
        json_t* entry = json_loadb(text.data() + start, end - start, 0, nullptr);
        start = end + 1;
        json_int_t fileId = 0, parentId = 0;
        const char *from = nullptr, *to = nullptr, *fileName = nullptr;
        if (!entry || json_unpack(entry, "{s:I,s:s,s:s,s:s,s:I}", "fileId", &fileId, "from", &from,
                                  "to", &to, "fileName", &fileName, "parentId", &parentId) != 0) {
            logOut("an unreadable line of %s is passed over\n", path.c_str());
            json_decref(entry);
            continue;
        }
        FileInfo row;
        const std::string fromAbs = absPath(from);
        const std::string toAbs = absPath(to);
        struct stat st;
        // Only a row the crash left behind, whose own item made the move.
        const bool settle =
            taskDB->getFileByFileId(syncId, fileId, row) && row.path == from && !fromAbs.empty() &&
            !toAbs.empty() && !tree.exists(fromAbs) && tree.status(toAbs, &st) == 0 &&
            !S_ISLNK(st.st_mode) && S_ISDIR(st.st_mode) == (row.type == TYPE_FOLDER);
        FileInfo marked;
        if (settle && (row.type != TYPE_FOLDER ||
                       (taskDB->getFileByAbsPath(toAbs, marked) && marked.id == row.id))) {
            logOut("%s was renamed to %s on disk already, its row follows\n", from, to);
            FileInfo moved = row;
            moved.path = to;
            moved.fileName = fileName;
            moved.parentId = parentId;
            taskDB->renamePath(syncId, row.path, moved.path);
            taskDB->updateFromRemote(syncId, moved);
        }
        json_decref(entry);
    }
    endT(taskDB);
    journalInUse = true;
    clearRenameJournal();
}
