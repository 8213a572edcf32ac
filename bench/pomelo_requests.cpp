// Requests per second and round-trip times of a small route over the Pomelo
// session against the simulated front on loopback, with 1 and with 100
// requests in flight. The whole client path is measured: request_fileHandler,
// the library's loop and dispatcher threads, TLS, and the reply's JSON.
//
// Build with -DHALVO_BENCH=ON; run build/bench_pomelo_requests.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "../tests/unit/link/SimulatedPeers.h"
#include "base/Settings.h"
#include "link/PomeloClient.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRoute = "kelDepot.fileExHandler.getRedisFileModifyTime";

struct Run {
    Run(PomeloClient* c, int n) : client(c), total(n) {}
    PomeloClient* client;
    int total;
    std::atomic<int> issued{0};
    std::mutex mutex;  // guards rtts and done
    std::condition_variable cv;
    std::vector<double> rtts;  // microseconds
    int done = 0;

    void issue() {
        if (issued.fetch_add(1) >= total) return;
        const auto start = Clock::now();
        json_t* msg = json_pack("{s:[s]}", "fileIds", "1");
        client->request_fileHandler(kRoute, msg, [this, start](json_t* reply) {
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            const bool ok = json_integer_value(json_object_get(reply, "resultCode")) == 0 &&
                            json_object_get(reply, "mtimes") != nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (ok) rtts.push_back(us);
                ++done;
            }
            cv.notify_all();
            issue();  // the next request goes out from the completion, as the engine's continuations do
        });
        json_decref(msg);
    }
};

struct Result {
    int inFlight, requests, failed;
    double perSecond, medianUs, p99Us;
};

Result measure(PomeloClient* client, int inFlight, int total) {
    Run run(client, total);
    run.rtts.reserve(total);
    const auto start = Clock::now();
    for (int i = 0; i < inFlight; ++i) run.issue();
    std::unique_lock<std::mutex> lock(run.mutex);
    run.cv.wait(lock, [&] { return run.done == total; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(run.rtts.begin(), run.rtts.end());
    const auto pct = [&](double p) {
        return run.rtts.empty() ? 0.0 : run.rtts[std::min(run.rtts.size() - 1, size_t(p * run.rtts.size()))];
    };
    return Result{inFlight, total, total - int(run.rtts.size()), total / seconds, pct(0.5), pct(0.99)};
}

}  // namespace

int main() {
    std::string dir = (std::filesystem::temp_directory_path() / "halvo-bench-XXXXXX").string();
    if (!mkdtemp(&dir[0])) return 1;
    int rc = 0;
    {
        SimulatedPeers peers(dir);
        if (!peers.ok()) {
            std::fprintf(stderr, "the simulated peers did not start\n");
            return 1;
        }
        dataDir = dir;
        sessionId = peers.info("sessionId");
        hostname = peers.info("https", "host");
        PomeloClient client(nullptr, peers.info("pomelo", "host").c_str());
        client.setUserId(std::stoll(peers.info("userId")));

        // The client's own log lines are part of the path but not of the report.
        std::fflush(stdout);
        const int saved = dup(1);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);

        std::atomic<bool> in{false};
        client.connect([&] { in = true; });
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (!in && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));

        std::vector<Result> results;
        if (in) {
            measure(&client, 10, 500);  // warm-up
            results.push_back(measure(&client, 1, 10000));
            results.push_back(measure(&client, 100, 100000));
        }
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        close(devnull);
        client.shutdown();
        if (!in) {
            std::fprintf(stderr, "no login within 30 s\n");
            rc = 1;
        }
        std::printf("%-10s %10s %8s %12s %14s %12s\n", "in flight", "requests", "failed", "requests/s",
                    "median RTT ms", "p99 RTT ms");
        for (const Result& r : results) {
            std::printf("%-10d %10d %8d %12.0f %14.3f %12.3f\n", r.inFlight, r.requests, r.failed, r.perSecond,
                        r.medianUs / 1000, r.p99Us / 1000);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
