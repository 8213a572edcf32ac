// Folder database at 100,000 rows: inserts per second inside one exclusive
// transaction, getFileByPath lookups per second, and file size per row; then
// the writes recorded for each file that went up or came down, each in its
// own commit as the transfers make them, per second.
//   build with -DHALVO_BENCH=ON, run bench_LocalDBBench [rows]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "base/Settings.h"
#include "platform/FileSystem.h"
#include "store/LocalDB.h"
#include "store/LocalDBOwner.h"

namespace {

// Fills a new database in a temporary directory with synthetic rows and times LocalDB calls on it,
// through a stub owner that answers with fixed values and has no controller. The phases depend on
// their order: the lookups and the recording loops work on rows that the insert loop left behind.
// The phases share one start variable, and the recording ones also take CPU time from cpuSince.
// The results are printed after the database object is gone, then the directory is removed.
class BenchOwner : public LocalDBOwner {
public:
    int32_t ownerSyncId() const override { return 1; }
    int64_t ownerRootFileId() const override { return 1; }
    std::string ownerUniqueId() const override { return "1_1_1"; }
    BeneathRoot ownerLocalTree() const override { return BeneathRoot(std::string()); }
    StatusPoster* ownerController() const override { return nullptr; }
};

// A tree of folders 3 deep with 20 files in each, named like real files.
std::string pathOf(int i) {
    // Index 12345 gives "./Sync/projects-45/client 046/phase-2/document_012345.docx". The folder
    // part repeats after 50,000 indexes, but the index in the file name keeps each path distinct,
    // so a path leads back to one row.
    char buf[160];
    std::snprintf(buf, sizeof buf, "./Sync/projects-%02d/client %03d/phase-%d/document_%06d.docx",
                  i % 50, (i / 50) % 100, (i / 5000) % 10, i);
    return buf;
}

double seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// CPU seconds of the process (user and system) since the last call.
double cpuSince() {
    // The mark is shared by all callers and moves on every call, so each result covers the stretch
    // since the previous call, whoever made it. The very first call sets the mark and returns
    // about zero.
    static std::clock_t last = std::clock();
    const std::clock_t now = std::clock();
    const double spent = static_cast<double>(now - last) / CLOCKS_PER_SEC;
    last = now;
    return spent;
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::string pattern = std::filesystem::temp_directory_path().string() + "/halvo-bench-XXXXXX";
    // mkdtemp replaces the X's inside pattern and returns a pointer into it, so pattern has to be
    // a writable string. dataDir is set before the LocalDB is built because the database's size is
    // read from this directory later.
    dataDir = mkdtemp(&pattern[0]);
    // The database logs every insert; keep the measurement to the database.
    if (!freopen("/dev/null", "w", stdout)) return 1;

    BenchOwner owner;
    double insertSeconds, lookupSeconds, downloadedSeconds, uploadedSeconds, statusSeconds;
    double downloadedCpu, uploadedCpu, statusCpu;
    int found = 0;
    const int lookups = 200000;
    // Downloads take the first recorded rows and uploads the next recorded ones, so halving keeps
    // both within the table: 100,000 rows give 10,000 each, 5,000 rows give 2,500 each.
    const int recorded = std::min(10000, rows / 2);
    {
        LocalDB db(&owner);
        db.createTables(true);
        auto start = std::chrono::steady_clock::now();
        db.beginT();
        for (int i = 0; i < rows; ++i) {
            FileInfo f;
            f.path = pathOf(i);
            f.fileName = f.path.substr(f.path.rfind('/') + 1);
            f.fileId = 1000 + i;
            // Twenty consecutive rows share a parent id: rows 0 to 19 get 10, row 20 gets 11.
            f.parentId = 10 + i / 20;
            f.type = TYPE_FILE;
            f.l_status = SYNCED;
            f.currentVersionSize = f.fileSize = 4096 + i;
            f.mTime = 1700000000 + i;
            f.actions = 0xB21;
            db.insertFile(1, f);
        }
        db.endT();
        // Read after endT, so the cost of ending the transaction counts towards the insert rate.
        insertSeconds = seconds(start);

        std::mt19937 rng(42);
        // The bounds are inclusive, so rows must be at least 1. The fixed seed repeats the same
        // picks for the same row count, and each pick names an inserted path, so found should
        // equal lookups.
        std::uniform_int_distribution<int> pick(0, rows - 1);
        start = std::chrono::steady_clock::now();
        FileInfo out;
        for (int i = 0; i < lookups; ++i) found += db.getFileByPath(pathOf(pick(rng)), out) ? 1 : 0;
        lookupSeconds = seconds(start);

        // The transfers' records: each write its own commit.
        const std::string placed = dataDir + "/data1.sqlite";
        // The result is dropped on purpose: the call only moves the mark, so that the inserts and
        // lookups are not charged to the downloads.
        cpuSince();
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < recorded; ++i)
            db.markDownloaded(1, 1000 + i, placed, 4096, "0123456789abcdef0123456789abcdef", true,
                              1700000000 + i);
        downloadedSeconds = seconds(start);
        downloadedCpu = cpuSince();
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < recorded; ++i) {
            FileInfo f;
            // With 10,000 recorded this covers ids 10,001 to 20,000, past the downloaded half. The
            // file ids from 500,000 up are new at the default size, where the inserted ones end at
            // 100,999.
            f.id = recorded + i + 1;
            f.type = TYPE_FILE;
            f.fileId = 500000 + i;
            f.parentId = 10 + (recorded + i) / 20;
            f.currentVersion = f.latestVersion = 1;
            f.currentVersionSize = 4096;
            f.mTime = 1700000000 + i;
            // Zero-padded to 32 digits, the length of an MD5 in hex, so each row gets a different
            // digest without hashing anything.
            std::snprintf(f.digest, sizeof f.digest, "%032d", i);
            db.markUploaded(1, f);
        }
        uploadedSeconds = seconds(start);
        uploadedCpu = cpuSince();
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < recorded; ++i) db.setStatusById(1, i + 1, i % 2 == 0 ? MODIFIED_LOCALLY : SYNCED);
        statusSeconds = seconds(start);
        statusCpu = cpuSince();
    }
    struct stat st;
    std::string file = dataDir + "/data1.sqlite";
    // The block above has ended, so the LocalDB is already destroyed when the size is taken.
    stat(file.c_str(), &st);
    std::fprintf(stderr, "rows: %d\n", rows);
    std::fprintf(stderr, "insertFile in one transaction: %.0f rows/s\n", rows / insertSeconds);
    std::fprintf(stderr, "getFileByPath: %.0f lookups/s (%d of %d found)\n",
                 lookups / lookupSeconds, found, lookups);
    std::fprintf(stderr, "markDownloaded, one commit each: %.0f files/s, %.1f us of CPU each\n",
                 recorded / downloadedSeconds, 1e6 * downloadedCpu / recorded);
    std::fprintf(stderr, "markUploaded, one commit each: %.0f files/s, %.1f us of CPU each\n",
                 recorded / uploadedSeconds, 1e6 * uploadedCpu / recorded);
    std::fprintf(stderr, "setStatusById, one commit each: %.0f rows/s, %.1f us of CPU each\n",
                 recorded / statusSeconds, 1e6 * statusCpu / recorded);
    std::fprintf(stderr, "file size: %lld bytes, %.0f bytes/row\n",
                 static_cast<long long>(st.st_size), static_cast<double>(st.st_size) / rows);
    winDeleteF(dataDir);
    return 0;
}
