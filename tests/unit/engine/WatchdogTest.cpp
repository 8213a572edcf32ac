/*
 * Exercises the watchdog, which ends the process once heartbeats stop. The tests that run its loop
 * do so inside EXPECT_EXIT, in a child process, because the loop exits the process it runs in;
 * touch() supplies the beats. The last test calls touch() without the loop and checks when a beat
 * is counted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/Settings.h"
#include "engine/SyncController.h"
#include "support/Kept.h"

namespace {

using namespace std::chrono_literals;

SyncController* newController(int64_t periodMs) {
    auto* c = keptForProcess(new SyncController(nullptr));
    c->setWatchdogPeriod(periodMs);
    return c;
}

TEST(WatchdogTest, NoHeartbeatAtAllEndsTheProcessAfterOnePeriod) {
    // An exit status keeps only the low eight bits, so 2000 is seen as 208.
    EXPECT_EXIT(newController(20)->watchdogLoop(), testing::ExitedWithCode(2000 & 0xFF), "");
}

TEST(WatchdogTest, HeartbeatsKeepTheProcessAliveUntilTheyStop) {
    EXPECT_EXIT(
        {
            SyncController* c = newController(100);
            std::atomic<bool> beating{true};
            std::thread toucher([&] {
                // A beat about every 5 ms against a period of 100 ms leaves room for scheduling
                // delays, and 800 ms of beating cover about eight periods.
                while (beating) {
                    c->touch(0);
                    std::this_thread::sleep_for(5ms);
                }
            });
            std::thread watchdog([c] { c->watchdogLoop(); });
            // Many periods with heartbeats: the process must still be here.
            std::this_thread::sleep_for(800ms);
            beating = false;
            toucher.join();
            std::fprintf(stderr, "still alive after the heartbeats\n");
            watchdog.join();
        },
        testing::ExitedWithCode(2000 & 0xFF), "still alive after the heartbeats");
}

TEST(WatchdogTest, TouchIsRefusedWhileTheSessionIsDownButTheNetworkUp) {
    SyncController* c = newController(SyncController::kWatchdogPeriodMs);
    struct Case {
        bool connected;
        int32_t state;
        bool counted;
    };
    const Case cases[] = {
        {false, 1, false},  // the only refusal
        {false, 0, true},
        {false, 7, true},
        {true, 1, true},
        {true, 0, true},
    };
    int32_t beats = 0;
    for (const Case& k : cases) {
        pomeloConnected = k.connected;
        EXPECT_EQ(c->touch(k.state), k.counted) << k.connected << " " << k.state;
        if (k.counted) ++beats;
        EXPECT_EQ(c->_internalBEAT.load(), beats);
    }
    // Shared by the whole process, so it is put back for the tests that follow.
    pomeloConnected = false;
}

}  // namespace
