// A full scan shares its folder database: it commits in bounded batches and
// lets a writer of another connection in while it runs.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>
#include <vector>

#include "LocalEngineHarness.h"
#include "support/WaitUntil.h"
#include "StorageHandlerTestAccess.h"

namespace {

// Files spread over folders of 100, all new to the folder database.
void writeNewTree(LocalEngine& h, int files) {
    for (int f = 0; f < files; ++f) {
        if (f % 100 == 0) h.folder("d" + std::to_string(f / 100));
        h.write("d" + std::to_string(f / 100) + "/f" + std::to_string(f), "x");
    }
}

int64_t committedRows(const std::string& dbFile) {
    sqlite3* db = nullptr;
    sqlite3_open(dbFile.c_str(), &db);
    int64_t n = -1;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "select count(*) from halvo_files", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

struct Commits {
    sqlite3* other = nullptr;
    int lastTotal = 0;
    std::vector<int> rows;   // rows written by each commit
    int othersRefused = 0;   // writes of another connection refused at once
};

// Runs after each commit, once the scan's lock is given back: another
// connection that does not wait at all gets its write in.
int onCommit(void* target, sqlite3* db, const char*, int) {
    auto* c = static_cast<Commits*>(target);
    const int total = sqlite3_total_changes(db);
    c->rows.push_back(total - c->lastTotal);
    c->lastTotal = total;
    if (sqlite3_exec(c->other, "update halvo_files set mark=mark where id=1", nullptr, nullptr,
                     nullptr) != SQLITE_OK)
        ++c->othersRefused;
    return SQLITE_OK;
}

TEST(ScanBatch, AFullScanCommitsInBoundedBatches) {
    LocalEngine h;
    writeNewTree(h, 1250);
    Commits commits;
    ASSERT_EQ(sqlite3_open(h.dbFile().c_str(), &commits.other), SQLITE_OK);
    sqlite3_busy_timeout(commits.other, 0);
    commits.lastTotal =
        sqlite3_total_changes(StorageHandlerTestAccess::taskDB(*h.engine)->handle());
    sqlite3_wal_hook(StorageHandlerTestAccess::taskDB(*h.engine)->handle(), onCommit, &commits);

    StorageHandlerTestAccess::checkLocal_FS(*h.engine);

    sqlite3_wal_hook(StorageHandlerTestAccess::taskDB(*h.engine)->handle(), nullptr, nullptr);
    sqlite3_close(commits.other);
    EXPECT_EQ(h.rows().size(), 1250u + 13u + 1u);
    ASSERT_GE(commits.rows.size(), 3u);
    for (int n : commits.rows) EXPECT_LE(n, DBConnection::kBatchRows);
    EXPECT_EQ(commits.othersRefused, 0);
}

// A writer of another connection of this process, say a notice while the
// first scan of a large new tree runs, gets its turn long before the scan
// ends, though the scan writes all the time.
TEST(ScanBatch, AWriterOfAnotherConnectionGetsInWhileTheScanWrites) {
    LocalEngine h;
    writeNewTree(h, 8000);
    const int64_t allRows = 8000 + 80 + 1;
    std::thread scan([&] { StorageHandlerTestAccess::checkLocal_FS(*h.engine); });
    // Once the first batch is committed (the root's row was there before),
    // another connection writes.
    waitUntil([&] { return committedRows(h.dbFile()) > 1; });
    LocalDB other(h.engine);
    other.openDB();
    other.setStatusById(kSyncId, 1, SYNCED);
    const int64_t committedWhenWritten = committedRows(h.dbFile());
    scan.join();
    EXPECT_LT(committedWhenWritten, allRows);
    EXPECT_EQ(committedRows(h.dbFile()), allRows);
}

}  // namespace
