// Cost of one fileIsLocked call on a free file and on one held open for
// writing, and of the walk over open files it makes when it cannot know.
//   build with -DHALVO_BENCH=ON, run bench_FileIsLockedBench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <string>

#include "platform/FileSystem.h"
#include "platform/FileTests.h"

namespace {

struct Fixture {
    std::string dir, file;
    Fixture() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/halvo-lock-XXXXXX";
        dir = mkdtemp(&pattern[0]);
        file = dir + "/f.txt";
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
        ::close(fd);
    }
    ~Fixture() { winDeleteF(dir); }
};

// The check walks /proc on every call for a while after it first looks at
// a folder or sees a file opened; what is measured is the time after that.
void settle(const std::string& file) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) fileIsLocked(file);
}

void FreeFile(benchmark::State& state) {
    Fixture f;
    settle(f.file);
    for (auto _ : state) benchmark::DoNotOptimize(fileIsLocked(f.file));
    state.SetLabel("goal: at most 20 us per call");
}
BENCHMARK(FreeFile);

void HeldOpenForWriting(benchmark::State& state) {
    Fixture f;
    pid_t child = fork();
    if (child == 0) {
        int fd = ::open(f.file.c_str(), O_WRONLY);
        (void)fd;
        pause();
        _exit(0);
    }
    while (!fileIsLocked(f.file)) usleep(1000);
    settle(f.file);
    for (auto _ : state) benchmark::DoNotOptimize(fileIsLocked(f.file));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}
BENCHMARK(HeldOpenForWriting);

void OpenFileWalk(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) benchmark::DoNotOptimize(fileOpenForWritingAnywhere(f.file));
}
BENCHMARK(OpenFileWalk);

}  // namespace

BENCHMARK_MAIN();
