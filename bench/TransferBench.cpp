// Transfer speed through a folder's TransferQueue against the simulated
// cloud service on loopback, next to the curl command line fetching and
// posting the same bytes from the same server in one run; and the rate of
// small downloads through one queue.
//
//   bench_TransferBench [--https] [--size BYTES] [--files N]

#include <fcntl.h>
#include <sys/stat.h>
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
#include "../tests/unit/link/Peers.h"
#include "base/FileDigest.h"
#include "base/Settings.h"
#include "link/FileUploader.h"
#include "link/HTTPDownloader.h"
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

}  // namespace

int main(int argc, char** argv) {
    bool https = false;
    int64_t size = int64_t(1) << 30;
    int files = 1000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--https") https = true;
        if (a == "--size" && i + 1 < argc) size = std::atoll(argv[++i]);
        if (a == "--files" && i + 1 < argc) files = std::atoi(argv[++i]);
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
    auto start = Clock::now();
    enqueue(new HTTPDownloader(&owner, row, owner.queue.multiHandle));
    owner.queue.runBatch();
    double queueDown = seconds(start);
    struct stat st;
    bool downloaded = stat((root + "/S/big.bin").c_str(), &st) == 0 && st.st_size == size;

    std::string reply = get(scheme + "://" + hostname + "/keldepot/getOriginFileUrl.do?fileId=" +
                            std::to_string(row.fileId) + "&version=" + std::to_string(row.currentVersion));
    std::string bodyUrl = field(reply, "url");
    start = Clock::now();
    run("curl -s" + curlTls + " -o " + tmp + "/cli.bin '" + bodyUrl + "'");
    double curlDown = seconds(start);
    // Every download carries an MD5 digest of its body, so the digest's own speed
    // on the same bytes, from the page cache, bounds what a download can reach.
    double md5sumDown = 1e9;
    for (int round = 0; round < 2; ++round) {
        start = Clock::now();
        run("md5sum " + root + "/S/big.bin >/dev/null");
        md5sumDown = std::min(md5sumDown, seconds(start));
    }

    // One large upload, in the parts the queue uses, as a new file.
    run("cp " + root + "/S/big.bin " + root + "/S/up.bin");
    FileInfo up = row;
    up.id = 2;
    up.fileId = -1;
    up.fileName = "up.bin";
    up.path = "./S/up.bin";
    up.l_status = 3;
    start = Clock::now();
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
    for (const FileInfo& r : small) placed += stat((root + r.path.substr(1)).c_str(), &st) == 0;

    const double mib = static_cast<double>(size) / (1 << 20);
    dprintf(results, "scheme %s, %lld bytes, %d parts\n", scheme.c_str(), static_cast<long long>(size), parts);
    report("download: queue %.2f s (%.0f MiB/s), curl %.2f s", queueDown, mib / queueDown, curlDown);
    report(" -> ratio %.2f\n", curlDown / queueDown);
    report("          md5sum of the same file %.2f s (%.0f MiB/s) -> ratio %.2f\n", md5sumDown, mib / md5sumDown,
           md5sumDown / queueDown);
    report("upload:   queue %.2f s (%.0f MiB/s), curl %.2f s", queueUp, mib / queueUp, curlUp);
    report(" -> ratio %.2f\n", curlUp / queueUp);
    dprintf(results, "small downloads: %d of %d placed in %.2f s -> %.0f files/s\n", placed, files,
            smallSeconds, placed / smallSeconds);
    dprintf(results, "checks: download %s, upload %s\n", downloaded ? "ok" : "FAILED", uploaded ? "ok" : "FAILED");
    run("rm -rf " + tmp);
    return downloaded && uploaded && placed == files ? 0 : 1;
}
