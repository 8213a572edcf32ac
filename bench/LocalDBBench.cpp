// Folder database at 100,000 rows: inserts per second inside one exclusive
// transaction, getFileByPath lookups per second, and file size per row.
//   build with -DHALVO_BENCH=ON, run bench_LocalDBBench [rows]
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "base/Settings.h"
#include "platform/FileSystem.h"
#include "store/LocalDB.h"
#include "store/LocalDBOwner.h"

namespace {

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
    char buf[160];
    std::snprintf(buf, sizeof buf, "./Sync/projects-%02d/client %03d/phase-%d/document_%06d.docx",
                  i % 50, (i / 50) % 100, (i / 5000) % 10, i);
    return buf;
}

double seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::string pattern = std::filesystem::temp_directory_path().string() + "/halvo-bench-XXXXXX";
    dataDir = mkdtemp(&pattern[0]);
    // The database logs every insert; keep the measurement to the database.
    if (!freopen("/dev/null", "w", stdout)) return 1;

    BenchOwner owner;
    double insertSeconds, lookupSeconds;
    int found = 0;
    const int lookups = 200000;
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
            f.parentId = 10 + i / 20;
            f.type = TYPE_FILE;
            f.l_status = SYNCED;
            f.currentVersionSize = f.fileSize = 4096 + i;
            f.mTime = 1700000000 + i;
            f.actions = 0xB21;
            db.insertFile(1, f);
        }
        db.endT();
        insertSeconds = seconds(start);

        std::mt19937 rng(42);
        std::uniform_int_distribution<int> pick(0, rows - 1);
        start = std::chrono::steady_clock::now();
        FileInfo out;
        for (int i = 0; i < lookups; ++i) found += db.getFileByPath(pathOf(pick(rng)), out) ? 1 : 0;
        lookupSeconds = seconds(start);
    }
    struct stat st;
    std::string file = dataDir + "/data1.sqlite";
    stat(file.c_str(), &st);
    std::fprintf(stderr, "rows: %d\n", rows);
    std::fprintf(stderr, "insertFile in one transaction: %.0f rows/s\n", rows / insertSeconds);
    std::fprintf(stderr, "getFileByPath: %.0f lookups/s (%d of %d found)\n",
                 lookups / lookupSeconds, found, lookups);
    std::fprintf(stderr, "file size: %lld bytes, %.0f bytes/row\n",
                 static_cast<long long>(st.st_size), static_cast<double>(st.st_size) / rows);
    winDeleteF(dataDir);
    return 0;
}
