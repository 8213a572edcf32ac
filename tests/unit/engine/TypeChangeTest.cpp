#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "LocalEngineHarness.h"
#include "StorageHandlerTestAccess.h"

namespace {

// A file that became a folder is recorded as the file's removal and a new
// folder, unless the file's row may not be removed or its item was never
// on disk: then the row stays and the folder waits.
TEST(TypeChange, AFileRowGivesWayToAFolderOnlyWhenItIsALocalItemThatMayBeRemoved) {
    struct Case {
        const char* what;
        const char* setUp;   // SQL run on the synced row of a.txt
        int32_t oldStatus;   // the file's row afterwards
        bool folderRecorded;
    };
    const Case cases[] = {
        {"synced", "", DELETED_LOCALLY, true},
        {"without the remove right", "update halvo_files set actions=3877-256 where path='./Project/a.txt'",
         SYNCED, false},
        {"not downloaded yet", "update halvo_files set l_status=1 where path='./Project/a.txt'",
         NOT_DOWNLOADED, false},
    };
    for (const Case& c : cases) {
        LocalEngine h;
        h.write("a.txt", "a file");
        StorageHandlerTestAccess::checkLocal_FS(*h.engine);
        h.markAllSynced();
        if (*c.setUp) h.sql(c.setUp);
        const int64_t fileId = h.row("./Project/a.txt").fileId;

        std::remove(h.at("a.txt").c_str());
        h.folder("a.txt");
        h.write("a.txt/inner.txt", "inside");
        StorageHandlerTestAccess::checkLocal_FS(*h.engine);

        EXPECT_EQ(h.count("fileId=" + std::to_string(fileId) + " and l_status=" +
                          std::to_string(c.oldStatus)),
                  1)
            << c.what;
        const int64_t newFolders = h.count("path='./Project/a.txt' and type=2 and l_status=3");
        const int64_t newFiles = h.count("path='./Project/a.txt/inner.txt' and l_status=3");
        EXPECT_EQ(newFolders, c.folderRecorded ? 1 : 0) << c.what;
        EXPECT_EQ(newFiles, c.folderRecorded ? 1 : 0) << c.what;
        EXPECT_EQ(h.markerId(h.at("a.txt")), c.folderRecorded ? h.record("./Project/a.txt").id : -1)
            << c.what << ": the folder's marker names its own row, never the file's";
    }
}

}  // namespace
