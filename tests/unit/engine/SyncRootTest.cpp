#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "LocalEngineHarness.h"
#include "platform/FileSystem.h"
#include "StorageHandlerTestAccess.h"

namespace {

constexpr time_t kEarlier = 1600000000;

// A synchronised tree, as a first scan and the uploads leave it.
void synced(LocalEngine& h) {
    h.folder("sub");
    for (const char* f : {"a.txt", "sub/b.txt"}) {
        h.write(f, std::string("content of ") + f);
        h.setMTime(f, kEarlier);
    }
    StorageHandlerTestAccess::checkLocal_FS(*h.engine);
    h.markAllSynced();
}

void emptyRoot(LocalEngine& h) {
    winDeleteF(h.root);
    mkdir(h.root.c_str(), 0700);
}

TEST(SyncRoot, AFolderWithoutItsRootOrMarkerIsNotTakenForEmptied) {
    struct Case {
        const char* what;
        std::function<void(LocalEngine&)> change;
        std::function<void(LocalEngine&)> notice;  // null: a full scan
    };
    const Case cases[] = {
        {"emptied with its marker", emptyRoot, nullptr},
        {"missing", [](LocalEngine& h) { winDeleteF(h.root); }, nullptr},
        {"only the marker gone, a file gone too",
         [](LocalEngine& h) {
             std::remove((h.root + "/" + markerFileName).c_str());
             std::remove(h.at("a.txt").c_str());
         },
         nullptr},
        {"emptied, then a removal is reported", emptyRoot,
         [](LocalEngine& h) { h.engine->removeAnItem(h.at("a.txt")); }},
    };
    for (const Case& c : cases) {
        LocalEngine h;
        synced(h);
        const auto before = h.rows();
        c.change(h);
        if (c.notice)
            c.notice(h);
        else
            StorageHandlerTestAccess::checkLocal_FS(*h.engine);
        auto after = h.rows();
        ASSERT_EQ(after.size(), before.size()) << c.what;
        for (const auto& entry : before)
            EXPECT_EQ(after[entry.first].lStatus, SYNCED) << c.what << ": " << entry.first;
        EXPECT_EQ(h.markerId(h.root), -1) << c.what << ": not marked anew";
    }
}

TEST(SyncRoot, ARootWithNothingOnTheServerGetsItsMarker) {
    LocalEngine h;
    std::remove((h.root + "/" + markerFileName).c_str());
    // What a first fetch may leave: items still to come down.
    h.sql("insert into halvo_files(syncId, fileId, type, l_status, r_status, parentId, path, "
          "actions, fileName) values (7, 900, 1, 1, 0, 100, './Project/remote.txt', 3877, "
          "'remote.txt')");
    h.write("new.txt");
    StorageHandlerTestAccess::checkLocal_FS(*h.engine);
    EXPECT_EQ(h.markerId(h.root), h.row("./Project").id);
    EXPECT_EQ(h.row("./Project/new.txt").lStatus, NOT_UPLOADED);
    EXPECT_EQ(h.row("./Project/remote.txt").lStatus, NOT_DOWNLOADED);
}

TEST(SyncRoot, AFolderThatKeepsItsRootAndMarkerRecordsItsRemovals) {
    LocalEngine h;
    synced(h);
    std::remove(h.at("a.txt").c_str());
    StorageHandlerTestAccess::checkLocal_FS(*h.engine);
    EXPECT_EQ(h.row("./Project/a.txt").lStatus, DELETED_LOCALLY);
    EXPECT_EQ(h.row("./Project/sub/b.txt").lStatus, SYNCED);
}

}  // namespace
