// md5File throughput on a 1 GiB file as a ratio to md5sum on the same file,
// both from the page cache, best of three runs each.
//   build with -DHALVO_BENCH=ON, run bench_Md5FileBench [MiB]
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/FileDigest.h"
#include "platform/FileSystem.h"

namespace {

// Writes a pseudo-random file into a temporary directory, then hashes it by turns with md5File and
// the md5sum command and prints both speeds and their ratio. A first md5sum run gives the digest
// that every md5File result must equal. That match, not the speed, decides the exit status.
double seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Keeps the first 32 characters of the output, which are the hex digest. If the command cannot
// start or prints nothing the result is empty, which then counts as a mismatch. The path stands in
// single quotes, so it must not contain one.
std::string runMd5sum(const std::string& path) {
    std::string cmd = "md5sum '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "";
    char buf[128] = {};
    if (!std::fgets(buf, sizeof buf, p)) buf[0] = '\0';
    pclose(p);
    return std::string(buf).substr(0, 32);
}

}  // namespace

int main(int argc, char** argv) {
    const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
    std::string pattern = std::filesystem::temp_directory_path().string() + "/halvo-md5-XXXXXX";
    std::string dir = mkdtemp(&pattern[0]);
    std::string file = dir + "/big.bin";

    std::vector<unsigned char> block(1 << 20);
    uint32_t x = 12345;
    FILE* out = std::fopen(file.c_str(), "wb");
    for (long m = 0; m < mib; ++m) {
        for (auto& b : block) {
            // Unsigned arithmetic wraps at 32 bits, and the top byte is used because the low bits
            // of such a generator repeat quickly. The first step gives x = 87628868 and the byte
            // 5.
            x = x * 1664525u + 1013904223u;
            b = static_cast<unsigned char>(x >> 24);
        }
        std::fwrite(block.data(), 1, block.size(), out);
    }
    // Closing flushes the stdio buffer; without it md5sum, a separate process, could miss the end
    // of the file.
    std::fclose(out);

    std::string expected = runMd5sum(file);  // also warms the page cache
    double best = 1e9, bestSum = 1e9;
    bool same = true;
    for (int round = 0; round < 3; ++round) {
        auto start = std::chrono::steady_clock::now();
        char digest[33];
        md5File(file, digest);
        best = std::min(best, seconds(start));
        same = same && expected == digest;
        start = std::chrono::steady_clock::now();
        runMd5sum(file);
        bestSum = std::min(bestSum, seconds(start));
    }
    double bytes = static_cast<double>(mib) * (1 << 20);
    std::printf("file: %ld MiB, digests %s\n", mib, same ? "equal" : "DIFFER");
    std::printf("md5File: %.0f MiB/s\n", bytes / best / (1 << 20));
    std::printf("md5sum:  %.0f MiB/s\n", bytes / bestSum / (1 << 20));
    // Times are divided the other way round to give a ratio of speeds: 2.0 s for md5sum against
    // 1.6 s for md5File prints 1.25, so above 1 md5File is faster.
    std::printf("ratio md5File/md5sum: %.2f\n", bestSum / best);
    winDeleteF(dir);
    return same ? 0 : 1;
}
