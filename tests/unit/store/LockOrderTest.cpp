// One connection of a folder database shared by threads: a walk whose
// function looks rows up and lookups of another thread never wait for each
// other in a circle.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/Settings.h"
#include "store/LocalDB.h"
#include "store/StoreTestSupport.h"

namespace {

constexpr int32_t kSyncId = 7;
constexpr int kRows = 20;

// The threads work in a child process, which a watchdog ends with 1 when
// they are stuck: a deadlock cannot be joined.
void walksAndLookupsTogether(LocalDBOwner* owner) {
    LocalDB db(owner);
    db.createTables(true);
    for (int i = 0; i < kRows; ++i) {
        FileInfo f;
        f.path = "./S/f" + std::to_string(i);
        f.fileName = "f" + std::to_string(i);
        f.fileId = 100 + i;
        f.type = TYPE_FILE;
        f.l_status = MODIFIED_LOCALLY;
        db.insertFile(kSyncId, f);
    }
    std::thread watchdog([] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        _exit(1);
    });
    watchdog.detach();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int n = 0; n < 300; ++n) {
                db.selectPendingItems(kSyncId, [&](const FileInfo& row) {
                    FileInfo again;
                    if (!db.getFileByPath(row.path, again) || again.id != row.id) ++wrong;
                });
            }
        });
        threads.emplace_back([&, t] {
            FileInfo row;
            for (int n = 0; n < 3000; ++n) {
                const std::string path = "./S/f" + std::to_string((n + t) % kRows);
                if (!db.getFileByPath(path, row) || row.path != path) ++wrong;
                if (!db.getFileById(row.id, row) || row.path != path) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    _exit(wrong == 0 ? 0 : 2);
}

TEST(LocalDBLockOrder, WalksWhoseFunctionLooksUpAndLookupsOfOtherThreadsNeverDeadlock) {
    TempDir dir;
    dataDir = dir.path();
    ScopedSyncSettings settings{SyncSettings::Values()};
    TestOwner owner{kSyncId, 345, "42_7_900", nullptr};
    EXPECT_EXIT(walksAndLookupsTogether(&owner), testing::ExitedWithCode(0), "");
}

}  // namespace
