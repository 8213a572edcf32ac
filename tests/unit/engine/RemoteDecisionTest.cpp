/*
 * Checks, case by case, what the engine decides when the server reports an item it already has a
 * row for, and where a server-side move leaves the local item. Each known-row case starts from two
 * equal synced files, lets a lambda change the row, the item or the facts, and compares the
 * resulting plan field by field with the expected one. The move rules run as a plain table inside
 * a single test. The tests pass only values to the decision functions, so they need no disk,
 * database or server.
 */
#include "engine/RemoteDecision.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <ostream>
#include <vector>

namespace {

using namespace remote_decision;

// The cases take a right away by clearing its bit from this mask, so a tested right must lie
// within these twelve bits; clearing one outside them would leave row and item equal and test
// nothing.
constexpr int32_t kAllRights = 0xfff;

// A synced file row and the same item as the server sends it; each case
// changes what it is about.
FileInfo syncedFile() {
    FileInfo f;
    f.id = 7;
    f.fileId = 70;
    f.parentId = 10;
    f.type = TYPE_FILE;
    f.path = "./Root/a.txt";
    f.fileName = "a.txt";
    f.l_status = SYNCED;
    f.r_status = REMOTE_PRESENT;
    f.currentVersion = 3;
    f.actions = kAllRights;
    // The row's rights count as the server's own. A case that sets this to 0 expects a rights
    // change to be recorded without a new fetch or scan.
    f.mark = 1;
    return f;
}

struct Case {
    // Serves as the printed text and, through caseName, as the test's name, so it must stay unique
    // once its punctuation is replaced.
    const char* what;
    std::function<void(FileInfo& row, FileInfo& item, KnownRowFacts& facts)> setUp;
    KnownRowPlan expected;
};

// Starts from a default plan and lets the lambda set just the steps a case expects. Fields left
// alone are still compared, so a step the case did not ask for fails it too.
KnownRowPlan plan(std::function<void(KnownRowPlan&)> fill) {
    KnownRowPlan p;
    fill(p);
    return p;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// without it a failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class KnownRowRules : public testing::TestWithParam<Case> {};

TEST_P(KnownRowRules, GiveTheirPlan) {
    const Case& c = GetParam();
    FileInfo row = syncedFile();
    FileInfo item = syncedFile();
    KnownRowFacts facts;
    // Set before setUp runs, so a case may still replace it. The lock cases rely on it: lockUser 5
    // is ourselves, 9 is somebody else.
    facts.userId = 5;
    c.setUp(row, item, facts);
    const KnownRowPlan got = decideKnownRow(row, item, facts);
    const KnownRowPlan& want = c.expected;
    // Every field is compared by itself, so one run reports all that differ. A field added to
    // KnownRowPlan needs its own line here, or no case will notice it.
    EXPECT_EQ(got.localRemovalGivesWay, want.localRemovalGivesWay);
    EXPECT_EQ(got.state, want.state);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.version, want.version);
    EXPECT_EQ(got.recordLock, want.recordLock);
    EXPECT_EQ(got.readOnly, want.readOnly);
    EXPECT_EQ(got.rights, want.rights);
    EXPECT_EQ(got.fetchWhole, want.fetchWhole);
    EXPECT_EQ(got.scanAgain, want.scanAgain);
}

const std::vector<Case> kKnownRowCases = {
    {"nothing changed", [](FileInfo&, FileInfo&, KnownRowFacts&) {}, plan([](KnownRowPlan&) {})},

    // The server state.
    {"removed on the server: it leaves the local tree and nothing else is looked at",
     [](FileInfo&, FileInfo& item, KnownRowFacts&) {
         // Version, lock and rights differ as well, each of which would bring its own step in
         // other cases. The plan holds the removal alone, which shows that it ends the decision.
         item.r_status = REMOTE_DELETED;
         item.currentVersion = 4;
         item.lockUser = 9;
         item.actions = 0;
     },
     plan([](KnownRowPlan& p) { p.state = StateStep::RemoveHere; })},
    {"recycled on the server", [](FileInfo&, FileInfo& item, KnownRowFacts&) { item.r_status = REMOTE_RECYCLED; },
     plan([](KnownRowPlan& p) { p.state = StateStep::RemoveHere; })},
    {"removed on the server while removed items are kept",
     [](FileInfo&, FileInfo& item, KnownRowFacts& facts) {
         item.r_status = REMOTE_DELETED;
         facts.keepRemovedItems = true;
     },
     plan([](KnownRowPlan& p) { p.state = StateStep::KeepRemovedCopy; })},
    {"back from the server's recycle bin",
     [](FileInfo& row, FileInfo&, KnownRowFacts&) { row.r_status = REMOTE_RECYCLED; },
     plan([](KnownRowPlan& p) { p.state = StateStep::Restore; })},
    {"back on the server while removed here: the removal stands",
     [](FileInfo& row, FileInfo&, KnownRowFacts&) {
         // The row is recycled and the item present, which alone would give Restore; the local
         // deletion prevents it. Both versions are 3, so the server has nothing newer to override
         // the deletion with.
         row.r_status = REMOTE_RECYCLED;
         row.l_status = DELETED_LOCALLY;
     },
     plan([](KnownRowPlan&) {})},
    {"recycled row now deleted on the server: its row goes",
     [](FileInfo& row, FileInfo& item, KnownRowFacts&) {
         row.r_status = REMOTE_RECYCLED;
         item.r_status = REMOTE_DELETED;
         // The changed path must bring no path step, since the row is to be forgotten anyway.
         item.path = "./Root/b.txt";
     },
     plan([](KnownRowPlan& p) { p.state = StateStep::ForgetRow; })},
    {"recycled row now deleted while removed items are kept: the rest still applies",
     [](FileInfo& row, FileInfo& item, KnownRowFacts& facts) {
         row.r_status = REMOTE_RECYCLED;
         item.r_status = REMOTE_DELETED;
         // With removed items kept, the row is not forgotten and the decision goes on, so version
         // 4 against the row's 3 is still taken.
         item.currentVersion = 4;
         facts.keepRemovedItems = true;
     },
     plan([](KnownRowPlan& p) { p.version = VersionStep::TakeVersion; })},
    {"deleted row now recycled on the server", [](FileInfo& row, FileInfo& item, KnownRowFacts&) {
         // Both states mean the item is gone from the server's tree, so passing from one to the
         // other asks for nothing.
         row.r_status = REMOTE_DELETED;
         item.r_status = REMOTE_RECYCLED;
     },
     plan([](KnownRowPlan&) {})},
    {"newer version on the server beats a local removal not sent yet",
     [](FileInfo& row, FileInfo& item, KnownRowFacts&) {
         // Giving way takes all three: a local deletion, a row already recycled, and a newer
         // version, here 4 against 3. The cases below drop one condition each.
         row.l_status = DELETED_LOCALLY;
         row.r_status = REMOTE_RECYCLED;
         item.currentVersion = 4;
     },
     // The row takes the version, so no version step follows.
     plan([](KnownRowPlan& p) { p.localRemovalGivesWay = true; })},
    {"same version on the server: the local removal stands",
     [](FileInfo& row, FileInfo&, KnownRowFacts&) {
         row.l_status = DELETED_LOCALLY;
         row.r_status = REMOTE_RECYCLED;
     },
     plan([](KnownRowPlan&) {})},
    {"newer version while the removal has not left the server state: no give way",
     [](FileInfo& row, FileInfo& item, KnownRowFacts&) {
         // The row's server state is still REMOTE_PRESENT, so the deletion does not give way. The
         // versions still differ, and a row with a local change gets DropPartial instead of
         // TakeVersion.
         row.l_status = DELETED_LOCALLY;
         item.currentVersion = 4;
     },
     plan([](KnownRowPlan& p) { p.version = VersionStep::DropPartial; })},
    {"local removal gives way, then the server's move is followed",
     [](FileInfo& row, FileInfo& item, KnownRowFacts&) {
         row.l_status = DELETED_LOCALLY;
         row.r_status = REMOTE_RECYCLED;
         item.currentVersion = 4;
         // Giving way settles the state and the version but not the path, so both steps appear in
         // one plan.
         item.path = "./Root/other/a.txt";
         item.parentId = 11;
     },
     plan([](KnownRowPlan& p) {
         p.localRemovalGivesWay = true;
         p.path = PathStep::FollowServer;
     })},

    // The path.
    {"renamed on the server", [](FileInfo&, FileInfo& item, KnownRowFacts&) {
         item.path = "./Root/b.txt";
         item.fileName = "b.txt";
     },
     plan([](KnownRowPlan& p) { p.path = PathStep::FollowServer; })},
    {"renamed on the server while renamed here", [](FileInfo& row, FileInfo& item, KnownRowFacts&) {
         // A rename on both sides is a conflict, and the local name wins.
         row.l_status = RENAMED_LOCALLY;
         item.path = "./Root/b.txt";
         item.fileName = "b.txt";
     },
     plan([](KnownRowPlan& p) { p.path = PathStep::LocalChangeGoesUp; })},
    {"renamed on the server while moved here", [](FileInfo& row, FileInfo& item, KnownRowFacts&) {
         // The server changed the name and the local side the parent. These do not collide, so the
         // server is followed.
         row.l_status = MOVED_LOCALLY;
         item.path = "./Root/b.txt";
         item.fileName = "b.txt";
     },
     plan([](KnownRowPlan& p) { p.path = PathStep::FollowServer; })},
    {"moved on the server", [](FileInfo&, FileInfo& item, KnownRowFacts&) {
         item.path = "./Root/other/a.txt";
         item.parentId = 11;
     },
     plan([](KnownRowPlan& p) { p.path = PathStep::FollowServer; })},
    {"moved on the server while moved here", [](FileInfo& row, FileInfo& item, KnownRowFacts&) {
         // Here both sides changed the parent, 10 to 11 on the server, so the local move wins as a
         // local rename does against a server rename.
         row.l_status = MOVED_LOCALLY;
         item.path = "./Root/other/a.txt";
         item.parentId = 11;
     },
     plan([](KnownRowPlan& p) { p.path = PathStep::LocalChangeGoesUp; })},
    {"a folder above renamed: same name and parent id, the path follows the folder's rows",
     [](FileInfo&, FileInfo& item, KnownRowFacts&) { item.path = "./Root2/a.txt"; },
     plan([](KnownRowPlan& p) { p.path = PathStep::LocalChangeGoesUp; })},

    // The version.
    {"new version on the server", [](FileInfo&, FileInfo& item, KnownRowFacts&) { item.currentVersion = 4; },
     plan([](KnownRowPlan& p) { p.version = VersionStep::TakeVersion; })},
    {"new version on the server while changed here",
     [](FileInfo& row, FileInfo& item, KnownRowFacts&) {
         row.l_status = MODIFIED_LOCALLY;
         item.currentVersion = 4;
     },
     plan([](KnownRowPlan& p) { p.version = VersionStep::DropPartial; })},
    {"older version on the server is taken too", [](FileInfo&, FileInfo& item, KnownRowFacts&) { item.currentVersion = 2; },
     plan([](KnownRowPlan& p) { p.version = VersionStep::TakeVersion; })},

    // The lock.
    {"locked by another user", [](FileInfo&, FileInfo& item, KnownRowFacts&) { item.lockUser = 9; },
     plan([](KnownRowPlan& p) {
         // The lock belongs to user 9 while we are user 5, so the file also becomes read-only; our
         // own lock is merely recorded.
         p.recordLock = true;
         p.readOnly = true;
     })},
    {"locked by ourselves", [](FileInfo&, FileInfo& item, KnownRowFacts&) { item.lockUser = 5; },
     plan([](KnownRowPlan& p) { p.recordLock = true; })},
    {"unlocked", [](FileInfo& row, FileInfo&, KnownRowFacts&) { row.lockUser = 9; },
     plan([](KnownRowPlan& p) { p.recordLock = true; })},

    // The rights.
    {"file loses the download right", [](FileInfo&, FileInfo& item, KnownRowFacts&) {
         item.actions = kAllRights & ~RIGHT_DOWNLOAD;
     },
     plan([](KnownRowPlan& p) {
         p.rights = RightsStep::TakeFileAway;
         p.fetchWhole = true;
     })},
    {"changed file loses the download right", [](FileInfo& row, FileInfo& item, KnownRowFacts&) {
         row.l_status = MODIFIED_LOCALLY;
         item.actions = kAllRights & ~RIGHT_DOWNLOAD;
     },
     plan([](KnownRowPlan& p) {
         p.rights = RightsStep::KeepChangedFile;
         p.fetchWhole = true;
     })},
    {"file gains the download right while the page is part of a fetch",
     [](FileInfo& row, FileInfo&, KnownRowFacts& facts) {
         row.actions = kAllRights & ~RIGHT_DOWNLOAD;
         // Being inside a fetch already, the plan must not ask for another, so fetchWhole stays at
         // its default although the rights changed.
         facts.inMiddle = true;
     },
     plan([](KnownRowPlan& p) { p.rights = RightsStep::FetchFile; })},
    {"file gains a writing right: the folder is scanned again",
     [](FileInfo& row, FileInfo&, KnownRowFacts&) { row.actions = kAllRights & ~RIGHT_UPLOAD_FILE; },
     plan([](KnownRowPlan& p) {
         p.rights = RightsStep::RecordRights;
         p.fetchWhole = true;
         p.scanAgain = true;
     })},
    {"rights changed on a row whose rights were not the server's",
     [](FileInfo& row, FileInfo&, KnownRowFacts&) {
         // The same rights change as in the case above, but mark 0 leaves just the recording.
         row.actions = kAllRights & ~RIGHT_UPLOAD_FILE;
         row.mark = 0;
     },
     plan([](KnownRowPlan& p) { p.rights = RightsStep::RecordRights; })},
    {"folder loses the see right", [](FileInfo& row, FileInfo& item, KnownRowFacts&) {
         // Row and item must change type together, so that the rights are the sole difference
         // between them.
         row.type = item.type = TYPE_FOLDER;
         item.actions = kAllRights & ~RIGHT_SEE;
     },
     plan([](KnownRowPlan& p) {
         p.rights = RightsStep::HideFolder;
         p.fetchWhole = true;
     })},
    {"folder gains the see right", [](FileInfo& row, FileInfo& item, KnownRowFacts&) {
         row.type = item.type = TYPE_FOLDER;
         row.actions = kAllRights & ~RIGHT_SEE;
     },
     plan([](KnownRowPlan& p) {
         p.rights = RightsStep::ShowFolder;
         p.fetchWhole = true;
     })},
    {"folder loses the download right only", [](FileInfo& row, FileInfo& item, KnownRowFacts&) {
         row.type = item.type = TYPE_FOLDER;
         item.actions = kAllRights & ~RIGHT_DOWNLOAD;
     },
     plan([](KnownRowPlan& p) {
         // Losing the download right takes a file away but not a folder; a folder is hidden by the
         // loss of the see right.
         p.rights = RightsStep::RecordRights;
         p.fetchWhole = true;
     })},

    {"everything at once", [](FileInfo&, FileInfo& item, KnownRowFacts&) {
         item.path = "./Root/b.txt";
         item.fileName = "b.txt";
         item.currentVersion = 4;
         item.lockUser = 9;
         item.actions = kAllRights & ~RIGHT_DOWNLOAD;
     },
     plan([](KnownRowPlan& p) {
         // Path, version, lock and rights are decided independently, so one plan carries them all.
         // No new scan is expected, as a right was lost and none gained.
         p.path = PathStep::FollowServer;
         p.version = VersionStep::TakeVersion;
         p.recordLock = true;
         p.readOnly = true;
         p.rights = RightsStep::TakeFileAway;
         p.fetchWhole = true;
     })},
};

// GoogleTest accepts only letters, digits and underscores here, so "locked by ourselves" becomes
// "locked_by_ourselves". The cast matters because isalnum is undefined for negative char values.
std::string caseName(const testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* c = info.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, KnownRowRules, testing::ValuesIn(kKnownRowCases), caseName);

TEST(ServerMoveRules, MoveTheItemTheRowOrNothing) {
    struct MoveCase {
        const char* what;
        int32_t type;
        int32_t l_status;
        // Filled by position: whether the old place lies within the folder, whether our item is
        // there, and whether the new place is taken.
        MoveFacts facts;
        Move move;
        bool fetchAgain;
    };
    // An item of ours at the old place is moved even when the new place is taken. Without one, a
    // taken new place or an old place outside the folder means Stay, and otherwise the row moves
    // alone. A new fetch is expected just for files whose download was waiting.
    const MoveCase cases[] = {
        {"our file at the old place", TYPE_FILE, SYNCED, {true, true, false}, Move::MoveItem, false},
        {"our file, the new place taken", TYPE_FILE, SYNCED, {true, true, true}, Move::MoveItem, false},
        {"nothing on disk yet", TYPE_FILE, NOT_DOWNLOADED, {true, false, false}, Move::MoveRowOnly, false},
        {"a download waiting for its folder", TYPE_FILE, PARENT_MISSING, {true, false, false},
         Move::MoveRowOnly, true},
        {"a download waiting for a partial file", TYPE_FILE, TEMP_FILE_ERROR, {true, false, false},
         Move::MoveRowOnly, true},
        {"a folder waiting for its parent", TYPE_FOLDER, PARENT_MISSING, {true, false, false},
         Move::MoveRowOnly, false},
        {"something else at the new place", TYPE_FILE, NOT_DOWNLOADED, {true, false, true}, Move::Stay,
         false},
        {"the old place outside the folder", TYPE_FILE, NOT_DOWNLOADED, {false, false, false},
         Move::Stay, false},
    };
    for (const MoveCase& c : cases) {
        FileInfo row = syncedFile();
        row.type = c.type;
        row.l_status = c.l_status;
        const MovePlan got = decideServerMove(row, c.facts);
        // All rows share one test, so the text names the failing one, and EXPECT lets the
        // remaining rows run.
        EXPECT_EQ(got.move, c.move) << c.what;
        EXPECT_EQ(got.fetchAgain, c.fetchAgain) << c.what;
    }
}

}  // namespace
