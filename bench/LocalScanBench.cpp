// Full local scan of a sync folder with many files: the first pass, which
// records every item, a pass over the unchanged tree (one status and one row
// lookup per item), and a pass after 1% of the files got a new time but the
// same content (a digest each). The pass over the unchanged tree is set beside
// `find -printf` of each item's path, size and time on the same tree in the
// same run, both warm, in turns (best of five each).
//   build with -DHALVO_BENCH=ON, run bench_LocalScanBench [files [files per folder]]
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/Settings.h"
#include "base/SyncSettings.h"
#include "engine/StorageHandler.h"
#include "engine/StorageHandlerTestAccess.h"
#include "engine/SyncController.h"
#include "platform/FileSystem.h"
#include "store/AccountDB.h"

namespace {

int kFilesPerFolder = 100;

double seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void exec(const std::string& file, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (argc > 2) kFilesPerFolder = std::atoi(argv[2]);
    std::string pattern = std::filesystem::temp_directory_path().string() + "/halvo-bench-XXXXXX";
    const std::string base = mkdtemp(&pattern[0]);
    dataDir = base + "/data";
    markerFileName = ".halvomark";
    userId = 1;
    syncSettings = new SyncSettings;
    mkdir(dataDir.c_str(), 0700);
    mkdir((dataDir + "/trash").c_str(), 0700);
    exec(dataDir + "/db.sqlite",
         "CREATE TABLE syncFolders(id INTEGER PRIMARY KEY, lastParseTime INTEGER);"
         "insert into syncFolders(id, lastParseTime) values (1, 0);");
    const std::string root = base + "/Sync";
    mkdir(root.c_str(), 0700);
    for (int i = 0; i < files; ++i) {
        std::string folder = root + "/folder-" + std::to_string(i / kFilesPerFolder);
        if (i % kFilesPerFolder == 0) mkdir(folder.c_str(), 0700);
        std::string path = folder + "/document_" + std::to_string(i) + ".docx";
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        std::string content(4096, static_cast<char>('a' + i % 26));
        if (fd < 0 || write(fd, content.data(), content.size()) != 4096) return 1;
        close(fd);
    }
    // The scan logs every item; keep the measurement to the scan.
    if (!freopen("/dev/null", "w", stdout)) return 1;

    auto* controller = new SyncController(nullptr);
    controller->_accountDB->openDB();
    FileInfo rootInfo;
    rootInfo.fileId = 10;
    rootInfo.actions = 0xF25;
    auto* engine = new StorageHandler(1, rootInfo, root, {}, controller, 0, false, 1, 0);

    auto start = std::chrono::steady_clock::now();
    StorageHandlerTestAccess::checkLocal_FS(*engine);
    const double first = seconds(start);

    // As the uploads leave it: every row with its server id and its parent's.
    exec(dataDir + "/data1.sqlite",
         "update halvo_files set fileId=id+1000, l_status=0 where id>1;"
         "update halvo_files set parentId=10 where type=2 and id>1;"
         "update halvo_files set parentId=(select p.fileId from halvo_files p where p.path="
         "substr(halvo_files.path, 1, length(halvo_files.path)-length(halvo_files.fileName)-1)) "
         "where type=1;");

    // Taken in turns, so that both see the same load of a shared machine.
    double unchanged = 1e9;
    double find = 1e9;
    const std::string findCommand = "find '" + root + "' -printf '%p %s %T@\\n' >/dev/null";
    for (int round = 0; round < 5; ++round) {
        start = std::chrono::steady_clock::now();
        StorageHandlerTestAccess::checkLocal_FS(*engine);
        unchanged = std::min(unchanged, seconds(start));
        start = std::chrono::steady_clock::now();
        if (std::system(findCommand.c_str()) != 0) return 1;
        find = std::min(find, seconds(start));
    }

    const int touched = files / 100;
    for (int i = 0; i < touched; ++i) {
        std::string path = root + "/folder-" + std::to_string(i * 100 / kFilesPerFolder) +
                           "/document_" + std::to_string(i * 100) + ".docx";
        struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    start = std::chrono::steady_clock::now();
    StorageHandlerTestAccess::checkLocal_FS(*engine);
    const double retimed = seconds(start);

    std::fprintf(stderr,
                 "files: %d in %d folders\n"
                 "first scan (all new):       %.3f s  (%.0f items/s)\n"
                 "unchanged tree:             %.3f s  (%.0f items/s)\n"
                 "find -printf, same tree:    %.3f s  -> the scan takes %.2fx find\n"
                 "1%% with a new time (%d):   %.3f s\n",
                 files, (files + kFilesPerFolder - 1) / kFilesPerFolder, first, files / first,
                 unchanged, files / unchanged, find, unchanged / find, touched, retimed);
    delete engine;
    winDeleteF(base);
    return 0;
}
