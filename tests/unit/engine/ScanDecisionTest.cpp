#include "engine/ScanDecision.h"

#include <gtest/gtest.h>

namespace {

using namespace scan_decision;

constexpr int32_t kAllRights = 0xfff;

FileInfo folderRow(int64_t fileId, int32_t actions = kAllRights) {
    FileInfo f;
    f.id = 1;
    f.fileId = fileId;
    f.type = TYPE_FOLDER;
    f.path = "./Root/dir";
    f.actions = actions;
    f.l_status = SYNCED;
    return f;
}

FileInfo fileRow(int32_t l_status, int64_t mTime = 100) {
    FileInfo f;
    f.id = 2;
    f.fileId = 20;
    f.parentId = 10;
    f.type = TYPE_FILE;
    f.path = "./Root/dir/a.txt";
    f.l_status = l_status;
    f.mTime = mTime;
    f.actions = kAllRights;
    return f;
}

TEST(ScanFileRules, TheStampSettlesAnUnchangedFileUnderItsFolder) {
    struct Case {
        const char* what;
        int64_t stampMTime, stampParentId, parentFileId, mTime;
        bool settles;
    };
    const Case cases[] = {
        {"same time, same folder", 100, 10, 10, 100, true},
        {"same time, folder not on the server yet", 100, 10, -1, 100, true},
        {"same time, another folder", 100, 11, 10, 100, false},
        {"another time", 99, 10, 10, 100, false},
        {"the row has no time yet", 0, 10, 10, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(stampSettlesFile(c.stampMTime, c.stampParentId, c.parentFileId, c.mTime), c.settles)
            << c.what;
}

TEST(ScanFileRules, TheRowAndTheFolderDecideWhatAFileIs) {
    struct Case {
        const char* what;
        bool row;
        int64_t rowMTime;
        bool rowElsewhere;
        int32_t parentActions;
        FileStep step;
    };
    const Case cases[] = {
        {"row without a time", true, 0, false, kAllRights, FileStep::TakeTime},
        {"row with the file's time", true, 100, false, kAllRights, FileStep::Keep},
        {"row with another time", true, 99, false, kAllRights, FileStep::CompareContent},
        {"a row here wins over the folder's rights", true, 99, false, 0, FileStep::CompareContent},
        {"no row, the folder takes no files", false, 0, false, kAllRights & ~RIGHT_UPLOAD_FILE,
         FileStep::NotAllowed},
        {"no row, the folder takes no files, a row elsewhere", false, 0, true,
         kAllRights & ~RIGHT_UPLOAD_FILE, FileStep::NotAllowed},
        {"the path's row under another folder", false, 0, true, kAllRights, FileStep::AdoptRowAtPath},
        {"no row at all", false, 0, false, kAllRights, FileStep::RecordNew},
    };
    for (const Case& c : cases) {
        const FileInfo row = fileRow(SYNCED, c.rowMTime);
        EXPECT_EQ(decideFile(c.row ? &row : nullptr, c.rowElsewhere, folderRow(10, c.parentActions), 100),
                  c.step)
            << c.what;
    }
}

TEST(ScanFileRules, ADifferentTimeIsSettledByTheContent) {
    struct Case {
        const char* what;
        int32_t l_status;
        int64_t fileId;
        int32_t actions;
        bool read, same;
        ContentStep step;
    };
    const Case cases[] = {
        {"unreadable", SYNCED, 20, kAllRights, false, false, ContentStep::LookAgainLater},
        {"same content", SYNCED, 20, kAllRights, true, true, ContentStep::TakeTime},
        {"same content while renamed here", RENAMED_LOCALLY, 20, kAllRights, true, true,
         ContentStep::TakeTime},
        {"new content of a synced file", SYNCED, 20, kAllRights, true, false, ContentStep::RecordNewVersion},
        {"new content of a file whose download was given up", DOWNLOAD_FAILED, 20, kAllRights, true,
         false, ContentStep::RecordNewVersion},
        {"new content without the version right", SYNCED, 20, kAllRights & ~RIGHT_UPLOAD_VERSION, true,
         false, ContentStep::TakeTime},
        {"new content of a refused create", UPLOAD_REJECTED, -1, kAllRights, true, false,
         ContentStep::SendAgain},
        {"new content of a refused upload of a server item", UPLOAD_REJECTED, 20, kAllRights, true,
         false, ContentStep::TakeTime},
        {"new content of a refused rename", RENAME_REFUSED, 20, kAllRights, true, false,
         ContentStep::SendAgain},
        {"new content of a refused move", MOVE_REFUSED, 20, kAllRights, true, false, ContentStep::SendAgain},
        {"new content while renamed here", RENAMED_LOCALLY, 20, kAllRights, true, false, ContentStep::Wait},
        {"new content while moved here", MOVED_LOCALLY, 20, kAllRights, true, false, ContentStep::Wait},
        {"new content while changed here already", MODIFIED_LOCALLY, 20, kAllRights, true, false,
         ContentStep::TakeTime},
        {"new content of a file still to come down", NOT_DOWNLOADED, 20, kAllRights, true, false,
         ContentStep::TakeTime},
    };
    for (const Case& c : cases) {
        FileInfo row = fileRow(c.l_status);
        row.fileId = c.fileId;
        row.actions = c.actions;
        EXPECT_EQ(decideContent(row, c.read, c.same), c.step) << c.what;
    }
}

TEST(ScanFolderRules, TheMarkerKnowsAFolderUnlessItPredatesTheDatabase) {
    struct Case {
        const char* what;
        bool known;
        const char* knownPath;
        bool isSyncRoot, markersPredate;
        MarkerStep step;
    };
    const Case cases[] = {
        {"no row of that marker", false, "", false, false, MarkerStep::NotKnown},
        {"in place", true, "./Root/dir", false, false, MarkerStep::InPlace},
        {"in place, old markers", true, "./Root/dir", false, true, MarkerStep::InPlace},
        {"elsewhere", true, "./Root/old", false, false, MarkerStep::MovedOrCopied},
        {"elsewhere, old markers", true, "./Root/old", false, true, MarkerStep::NotKnown},
        {"the sync root under another name", true, "./Old", true, false, MarkerStep::RootRowsFollow},
        {"the sync root under another name, old markers", true, "./Old", true, true, MarkerStep::NotKnown},
    };
    for (const Case& c : cases) {
        FileInfo known = folderRow(10);
        known.path = c.knownPath;
        EXPECT_EQ(decideMarker(c.known ? &known : nullptr, "./Root/dir", c.isSyncRoot, c.markersPredate),
                  c.step)
            << c.what;
    }
}

TEST(ScanFolderRules, AFolderMetElsewhereIsACopyWhileItsOldPlaceHoldsIt) {
    struct Case {
        const char* what;
        bool stillAtOldPlace;
        int32_t parentActions, knownActions;
        MoveStep step;
    };
    const Case cases[] = {
        {"copy", true, kAllRights, 0, MoveStep::RecordNewTree},
        {"copy into a folder that takes no folders", true, kAllRights & ~RIGHT_CREATE_FOLDER, kAllRights,
         MoveStep::NotAllowed},
        {"move", false, 0, kAllRights, MoveStep::RecordMove},
        {"move of a folder that may not be renamed", false, kAllRights, kAllRights & ~RIGHT_RENAME,
         MoveStep::MoveNotAllowed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decideMovedFolder(folderRow(10, c.knownActions), folderRow(5, c.parentActions),
                                    c.stillAtOldPlace),
                  c.step)
            << c.what;
}

TEST(ScanFolderRules, ARowNeverSentUpTakesTheFolderItIsIn) {
    struct Case {
        const char* what;
        int32_t l_status;
        int64_t parentId;
        int32_t type;
        bool reattach;
    };
    const Case cases[] = {
        {"new, under this folder", NOT_UPLOADED, 5, TYPE_FOLDER, false},
        {"new, under another folder", NOT_UPLOADED, 6, TYPE_FOLDER, true},
        {"new, recorded as a file", NOT_UPLOADED, 5, TYPE_FILE, true},
        {"synced, under another folder", SYNCED, 6, TYPE_FOLDER, false},
    };
    for (const Case& c : cases) {
        FileInfo known = folderRow(10);
        known.l_status = c.l_status;
        known.parentId = c.parentId;
        known.type = c.type;
        EXPECT_EQ(needsReattach(known, folderRow(5)), c.reattach) << c.what;
    }
}

TEST(ScanFolderRules, AFolderNoMarkerKnowsIsFoundByItsPath) {
    const FileInfo row = folderRow(10);
    EXPECT_EQ(decideFolderAtPath(&row, folderRow(5, 0)), PathStep::Descend);
    EXPECT_EQ(decideFolderAtPath(nullptr, folderRow(5)), PathStep::RecordNewTree);
    EXPECT_EQ(decideFolderAtPath(nullptr, folderRow(5, kAllRights & ~RIGHT_CREATE_FOLDER)),
              PathStep::NotAllowed);
}

TEST(ScanRules, ARowOfTheOtherTypeIsATypeChange) {
    struct Case {
        const char* what;
        int32_t rowType, onDisk;
        bool changed;
    };
    const Case cases[] = {
        {"file row, file", TYPE_FILE, TYPE_FILE, false},
        {"folder row, file", TYPE_FOLDER, TYPE_FILE, true},
        {"untyped row, file", 0, TYPE_FILE, true},
        {"folder row, folder", TYPE_FOLDER, TYPE_FOLDER, false},
        {"file row, folder", TYPE_FILE, TYPE_FOLDER, true},
        {"untyped row, folder", 0, TYPE_FOLDER, false},
    };
    for (const Case& c : cases) {
        FileInfo row = fileRow(SYNCED);
        row.type = c.rowType;
        EXPECT_EQ(typeChanged(row, c.onDisk), c.changed) << c.what;
    }
}

}  // namespace
