// Transfer speed through a folder's TransferQueue against the simulated
// cloud service on loopback, next to the curl command line fetching and
// posting the same bytes from the same server in one run; and the rate of
// small downloads through one queue. With --uploads, only N new files of
// 1-4 KiB go up through one queue into a real folder database, with the
// CPU time of the thread that drives them per file; with --downloads, N
// files of 1-4 KiB in 100 folders come down so.
//
//   bench_TransferBench [--https] [--size BYTES] [--files N] [--rounds N]
//   bench_TransferBench [--https] --uploads N
//   bench_TransferBench [--https] --downloads N

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/unit/link/TestOwner.h"
#include "../tests/unit/link/FolderDatabaseOwner.h"
#include "../tests/unit/link/Peers.h"
#include "base/FileDigest.h"
#include "base/Settings.h"
#include "link/FileUploader.h"
#include "link/HTTPDownloader.h"
#include "link/LocalDBRecords.h"
#include "link/RecordWriter.h"
#include "link/TransferFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

int results = -1;

void report(const char* fmt, double a, double b = 0, double c = 0) {
    dprintf(results, fmt, a, b, c);
}

std::string get(const std::string& url) {
    CURL* curl = curl_easy_init();
    std::string reply;
    std::string cookies = dataDir + "/cookies.txt";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, cookies.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToString);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_CAINFO, (dataDir + "/cacert.pem").c_str());
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return reply;
}

std::string field(const std::string& json, const char* key) {
    json_error_t error;
    json_t* parsed = json_loads(json.c_str(), 0, &error);
    json_t* value = json_object_get(parsed, key);
    std::string out = json_is_string(value) ? json_string_value(value)
                      : json_is_integer(value) ? std::to_string(json_integer_value(value))
                                               : "";
    json_decref(parsed);
    return out;
}

int run(const std::string& command) {
    return std::system(command.c_str());
}

double cpuSeconds(int who) {
    struct rusage use;
    getrusage(who, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// Wall time and CPU time of one step: this process's threads, and the
// commands it ran and waited for (the simulated server runs on, uncounted).
struct Timed {
    double wall = 1e9;
    double cpu = 0;
    void keepBest(const Timed& other) {
        if (other.wall < wall) *this = other;
    }
};

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line + "\n";
}

template <typename Step>
Timed timed(Step step) {
    const double self = cpuSeconds(RUSAGE_SELF), children = cpuSeconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    step();
    Timed t;
    t.wall = seconds(start);
    t.cpu = cpuSeconds(RUSAGE_SELF) - self + cpuSeconds(RUSAGE_CHILDREN) - children;
    return t;
}

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A folder database of the data directory, which the owner's transfers
// record into through a writer, as the engine's do.
struct BenchDatabase {
    explicit BenchDatabase(TestOwner& of) : owner(of), dbOwner(of.syncId(), &of.poster), db(&dbOwner) {
        db.createTables(true);
        owner.database = &records;
    }
    ~BenchDatabase() { owner.database = nullptr; }
    TestOwner& owner;
    FolderDatabaseOwner dbOwner;
    LocalDB db;
    LocalDBRecords direct{&db};
    RecordWriter records{&direct};
};

struct BatchTimes {
    double wall;
    double cpu;  // of the queue's thread
};

// A transfer of type T for each row, run through the owner's queue as one
// batch.
template <typename T>
BatchTimes runAsOneBatch(TestOwner& owner, const std::vector<FileInfo>& rows) {
    for (const FileInfo& row : rows) {
        std::lock_guard<std::mutex> lock(owner.queue.queueMutex);
        owner.queue.enqueueTask(new T(&owner, row, owner.queue.multiHandle));
    }
    const auto start = Clock::now();
    const double cpuStart = threadSeconds();
    owner.queue.runBatch();
    const double cpu = threadSeconds() - cpuStart;
    return {seconds(start), cpu};
}

// N new files of 1-4 KiB below S go up through the owner's queue, recorded
// in a folder database of the data directory, as one upload batch.
int smallUploads(TestOwner& owner, const std::string& root, const std::string& folderId, int count) {
    BenchDatabase bench(owner);
    LocalDB& db = bench.db;
    std::vector<FileInfo> rows;
    std::string content(4096, 'x');
    db.beginT();
    for (int i = 0; i < count; ++i) {
        const std::string name = "u" + std::to_string(i) + ".txt";
        const size_t size = 1024 + (static_cast<uint64_t>(i) * 2654435761u) % 3073;
        for (size_t k = 0; k < 16; ++k) content[k] = static_cast<char>('a' + (i >> (k % 8)) % 26);
        std::ofstream(root + "/S/" + name, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
        FileInfo row;
        row.fileName = name;
        row.path = "./S/" + name;
        row.type = 1;
        row.l_status = 3;
        row.parentId = std::stoll(folderId);
        row.batchId = row.parentId;
        row.currentVersionSize = static_cast<int64_t>(size);
        db.insertAndReload(owner.syncId(), root + "/S/" + name, row);
        rows.push_back(row);
    }
    db.endT();
    const BatchTimes times = runAsOneBatch<FileUploader>(owner, rows);
    int synced = 0;
    for (const FileInfo& row : rows) {
        FileInfo after;
        synced += db.getFileById(row.id, after) && after.l_status == 0 && after.fileId > 0;
    }
    dprintf(results, "small uploads: %d of %d synced in %.2f s -> %.0f files/s; the queue's thread %.2f s of CPU, %.0f us per file\n",
            synced, count, times.wall, synced / times.wall, times.cpu, times.cpu * 1e6 / count);
    return synced == count ? 0 : 1;
}

// N files of 1-4 KiB made in the cloud, in 100 folders below S, come down
// through the owner's queue, recorded in a folder database of the data
// directory, as one batch.
int smallDownloads(TestOwner& owner, Peers& peers, const std::string& root, const std::string& folderId,
                   int count) {
    BenchDatabase bench(owner);
    LocalDB& db = bench.db;
    constexpr int kFolders = 100;
    std::vector<std::string> folderIds;
    for (int f = 0; f < kFolders; ++f) {
        const std::string name = "d" + std::to_string(f);
        mkdir((root + "/S/" + name).c_str(), 0700);
        json_t* made = peers.call("mkdir", "{\"parentId\":\"" + folderId + "\",\"name\":\"" + name + "\"}");
        folderIds.push_back(Peers::text(json_object_get(made, "item"), "fileId"));
        json_decref(made);
    }
    std::vector<FileInfo> rows;
    db.beginT();
    for (int i = 0; i < count; ++i) {
        const int f = i % kFolders;
        const std::string name = "g" + std::to_string(i) + ".txt";
        const int64_t size = 1024 + static_cast<int64_t>((static_cast<uint64_t>(i) * 2654435761u) % 3073);
        json_t* put = peers.call("putFile", "{\"parentId\":\"" + folderIds[f] + "\",\"name\":\"" + name +
                                                "\",\"size\":" + std::to_string(size) + ",\"seed\":" +
                                                std::to_string(i) + "}");
        json_t* item = json_object_get(put, "item");
        FileInfo row;
        row.fileId = std::stoll(Peers::text(item, "fileId"));
        row.fileName = name;
        row.path = "./S/d" + std::to_string(f) + "/" + name;
        row.type = 1;
        row.l_status = 2;
        row.parentId = std::stoll(folderIds[f]);
        row.currentVersion = static_cast<int32_t>(json_integer_value(json_object_get(item, "currentVersion")));
        row.currentVersionSize = size;
        row.actions = 3877;
        json_decref(put);
        row.id = db.insertFile(owner.syncId(), row);
        rows.push_back(row);
    }
    db.endT();
    const BatchTimes times = runAsOneBatch<HTTPDownloader>(owner, rows);
    int placed = 0;
    for (const FileInfo& row : rows) {
        FileInfo after;
        struct stat st;
        placed += db.getFileById(row.id, after) && after.l_status == 0 &&
                  stat((root + row.path.substr(1)).c_str(), &st) == 0 && st.st_size == row.currentVersionSize;
    }
    dprintf(results, "small downloads: %d of %d placed and recorded in %.2f s -> %.0f files/s; the queue's thread %.2f s of CPU, %.0f us per file\n",
            placed, count, times.wall, placed / times.wall, times.cpu, times.cpu * 1e6 / count);
    return placed == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool https = false;
    int64_t size = int64_t(1) << 30;
    int files = 1000;
    int rounds = 5;
    int uploads = 0;
    int downloads = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--https") https = true;
        if (a == "--size" && i + 1 < argc) size = std::atoll(argv[++i]);
        if (a == "--files" && i + 1 < argc) files = std::atoi(argv[++i]);
        if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        if (a == "--uploads" && i + 1 < argc) uploads = std::atoi(argv[++i]);
        if (a == "--downloads" && i + 1 < argc) downloads = std::atoi(argv[++i]);
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::string pattern = (std::filesystem::temp_directory_path() / "halvo-bench-XXXXXX").string();
    std::string tmp = mkdtemp(pattern.data());
    std::string data = tmp + "/data", root = tmp + "/root";
    mkdir(data.c_str(), 0700);
    mkdir(root.c_str(), 0700);
    mkdir((root + "/S").c_str(), 0700);
    Peers peers(data);
    if (!peers.ok()) {
        std::fprintf(stderr, "the simulated server did not start\n");
        return 1;
    }
    dataDir = data;
    useHttps = https;
    hostname = https ? peers.httpsHost : peers.httpHost;
    sessionId = peers.sessionId;
    const std::string scheme = https ? "https" : "http";
    const std::string curlTls = https ? " --cacert " + data + "/cacert.pem" : "";
    json_t* folder = peers.call("mkdir", "{\"parentId\":\"1\",\"name\":\"S\"}");
    std::string folderId = Peers::text(json_object_get(folder, "item"), "fileId");
    json_decref(folder);

    // The transfers log every step; only the results go to the real output.
    results = dup(1);
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    dup2(quiet, 2);

    TestOwner owner(root);
    if (uploads > 0) {
        int failed = smallUploads(owner, root, folderId, uploads);
        run("rm -rf " + tmp);
        return failed;
    }
    if (downloads > 0) {
        int failed = smallDownloads(owner, peers, root, folderId, downloads);
        run("rm -rf " + tmp);
        return failed;
    }
    auto enqueue = [&](Task* task) {
        std::lock_guard<std::mutex> lock(owner.queue.queueMutex);
        owner.queue.enqueueTask(task);
    };

    // One large download.
    json_t* put = peers.call("putFile", "{\"parentId\":\"" + folderId + "\",\"name\":\"big.bin\",\"size\":" +
                                            std::to_string(size) + ",\"seed\":1}");
    json_t* item = json_object_get(put, "item");
    FileInfo row;
    row.id = 1;
    row.fileId = std::stoll(Peers::text(item, "fileId"));
    row.fileName = "big.bin";
    row.path = "./S/big.bin";
    row.type = 1;
    row.parentId = std::stoll(folderId);
    row.currentVersion = static_cast<int32_t>(json_integer_value(json_object_get(item, "currentVersion")));
    row.currentVersionSize = size;
    row.actions = 3877;
    json_decref(put);
    std::string reply = get(scheme + "://" + hostname + "/keldepot/getOriginFileUrl.do?fileId=" +
                            std::to_string(row.fileId) + "&version=" + std::to_string(row.currentVersion));
    std::string bodyUrl = field(reply, "url");

    // The download, the digest of the same bytes by md5sum, and curl fetching
    // them, in turns, so that each sees the same load of a shared machine;
    // the best of the rounds counts for each. Every download makes the file
    // anew; md5sum reads what the download just wrote, from the page cache.
    // Every download carries an MD5 digest of its body, so md5sum's speed on
    // the same bytes bounds what a download can reach. The files of the
    // round before are removed first, so that no round writes behind the
    // dirty pages of another.
    const std::string big = root + "/S/big.bin", fetched = tmp + "/cli.bin";
    dprintf(results, "load average before the download rounds: %s", loadAverage().c_str());
    Timed queueDown, md5sumDown, curlDown;
    bool downloaded = true;
    std::string recordedDigest;
    for (int round = 0; round < rounds; ++round) {
        unlink(big.c_str());
        unlink(fetched.c_str());
        owner.records.digestByFileId.erase(row.fileId);
        Timed t = timed([&] {
            enqueue(new HTTPDownloader(&owner, row, owner.queue.multiHandle));
            owner.queue.runBatch();
        });
        struct stat st;
        recordedDigest = owner.records.digestByFileId[row.fileId];
        downloaded = downloaded && stat(big.c_str(), &st) == 0 && st.st_size == size && recordedDigest.size() == 32;
        Timed m = timed([&] { run("md5sum " + big + " >/dev/null"); });
        Timed c = timed([&] { run("curl -s" + curlTls + " -o " + fetched + " '" + bodyUrl + "'"); });
        dprintf(results, "round %d: download %.2f s (%.2f s CPU), md5sum %.2f s (%.2f s CPU), curl %.2f s\n",
                round + 1, t.wall, t.cpu, m.wall, m.cpu, c.wall);
        queueDown.keepBest(t);
        md5sumDown.keepBest(m);
        curlDown.keepBest(c);
    }
    dprintf(results, "load average after them: %s", loadAverage().c_str());
    // The bytes placed are the server's, and the digest recorded is theirs.
    char placedDigest[33] = {}, fetchedDigest[33] = {};
    md5File(big, placedDigest);
    md5File(fetched, fetchedDigest);
    downloaded = downloaded && recordedDigest == placedDigest && recordedDigest == fetchedDigest;

    // One large upload, in the parts the queue uses, as a new file.
    run("cp " + root + "/S/big.bin " + root + "/S/up.bin");
    FileInfo up = row;
    up.id = 2;
    up.fileId = -1;
    up.fileName = "up.bin";
    up.path = "./S/up.bin";
    up.l_status = 3;
    auto start = Clock::now();
    enqueue(new FileUploader(&owner, up, owner.queue.multiHandle));
    owner.queue.runBatch();
    double queueUp = seconds(start);
    bool uploaded = owner.records.uploaded.size() == 1;

    // The same parts posted by one curl run, after the same block pre-upload.
    const int64_t part = uploadPartSize;
    char digest[33] = {};
    md5File(tmp + "/cli.bin", digest);
    std::string hash = digest;
    std::string pre = get(scheme + "://" + hostname + "/file/preBlockUpload.do?fileHash=" + hash +
                          "&fileName=cli.bin&fileSize=" + std::to_string(size) + "&folderId=" + folderId);
    std::string postUrl = field(pre, "url"), blockToken = field(pre, "uploadToken");
    std::string command = "curl -s -o /dev/null" + curlTls;
    int parts = 0;
    for (int64_t offset = 0; offset < size; offset += part, ++parts) {
        std::string partFile = tmp + "/part" + std::to_string(parts);
        run("dd status=none if=" + tmp + "/cli.bin of=" + partFile + " bs=1M skip=" +
            std::to_string(offset >> 20) + " count=" + std::to_string(part >> 20));
        if (parts > 0) command += " --next" + curlTls + " -o /dev/null";
        command += " -b " + data + "/cookies.txt -H 'Expect:' -F 'file=@" + partFile +
                   ";filename=cli.bin;type=application/octet-stream' -F uploadToken=" + blockToken +
                   " -F start=" + std::to_string(offset) + " -F fileName=cli.bin -F fileHash=" + hash +
                   " -F folderId=" + folderId + " -F sid=" + sessionId + " '" + postUrl + "'";
    }
    start = Clock::now();
    run(command);
    double curlUp = seconds(start);
    run("rm -f " + tmp + "/part* " + tmp + "/cli.bin " + root + "/S/big.bin " + root + "/S/up.bin");

    // Many small downloads through one queue.
    std::vector<FileInfo> small;
    for (int i = 0; i < files; ++i) {
        std::string name = "s" + std::to_string(i) + ".txt";
        json_t* p = peers.call("putFile", "{\"parentId\":\"" + folderId + "\",\"name\":\"" + name +
                                              "\",\"size\":2048,\"seed\":" + std::to_string(i) + "}");
        json_t* it = json_object_get(p, "item");
        FileInfo r = row;
        r.id = 100 + i;
        r.fileId = std::stoll(Peers::text(it, "fileId"));
        r.fileName = name;
        r.path = "./S/" + name;
        r.currentVersion = static_cast<int32_t>(json_integer_value(json_object_get(it, "currentVersion")));
        r.currentVersionSize = 2048;
        small.push_back(r);
        json_decref(p);
    }
    start = Clock::now();
    for (const FileInfo& r : small) enqueue(new HTTPDownloader(&owner, r, owner.queue.multiHandle));
    owner.queue.runBatch();
    double smallSeconds = seconds(start);
    int placed = 0;
    struct stat st;
    for (const FileInfo& r : small) placed += stat((root + r.path.substr(1)).c_str(), &st) == 0;

    const double mib = static_cast<double>(size) / (1 << 20);
    dprintf(results, "scheme %s, %lld bytes, %d parts\n", scheme.c_str(), static_cast<long long>(size), parts);
    dprintf(results, "download, best of %d rounds in turns:\n", rounds);
    report("  queue %.2f s (%.0f MiB/s, %.2f s CPU)\n", queueDown.wall, mib / queueDown.wall, queueDown.cpu);
    report("  md5sum of the same file %.2f s (%.0f MiB/s, %.2f s CPU)\n", md5sumDown.wall,
           mib / md5sumDown.wall, md5sumDown.cpu);
    report("  -> queue at %.2f of md5sum's speed\n", md5sumDown.wall / queueDown.wall);
    report("  curl %.2f s (%.0f MiB/s)", curlDown.wall, mib / curlDown.wall);
    report(" -> queue at %.2f of curl's speed\n", curlDown.wall / queueDown.wall);
    report("upload:   queue %.2f s (%.0f MiB/s), curl %.2f s", queueUp, mib / queueUp, curlUp);
    report(" -> ratio %.2f\n", curlUp / queueUp);
    dprintf(results, "small downloads: %d of %d placed in %.2f s -> %.0f files/s\n", placed, files,
            smallSeconds, placed / smallSeconds);
    dprintf(results, "checks: download %s, upload %s\n", downloaded ? "ok" : "FAILED", uploaded ? "ok" : "FAILED");
    run("rm -rf " + tmp);
    return downloaded && uploaded && placed == files ? 0 : 1;
}
