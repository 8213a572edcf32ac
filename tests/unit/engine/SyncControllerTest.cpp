#include "engine/SyncController.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "StatusHarness.h"
#include "../support/CapturedLog.h"

namespace {

TEST(SyncControllerTest, UnknownSyncIdDoesNothing) {
    StatusHarness h;
    h.controller->newSyncStatus(1);
    bool called = false;
    h.controller->withSyncStatus(2, [&](StatusCounters*) { called = true; });
    h.controller->uploadQueued(2, 100);
    h.controller->setScanning(2, true);
    h.controller->setScanCounts(2, 1, 1);
    h.controller->setSyncInfo(2, 1, 1, 1, 1, 1, 1, 1, 1);
    h.drain();
    EXPECT_FALSE(called);
    EXPECT_TRUE(h.server->queries().empty());
}

TEST(SyncControllerTest, PostsReachTheFolderOnTheCallingThread) {
    StatusHarness h;
    SyncStatus* status = h.controller->newSyncStatus(4);
    StatusCounters* seen = nullptr;
    h.controller->withSyncStatus(4, [&](StatusCounters* s) { seen = s; });
    EXPECT_EQ(seen, status);

    h.controller->setScanning(4, true);
    h.controller->setScanCounts(4, 7, 2);
    EXPECT_EQ(h.lastTextOf(4), "Scanning the local folder.....2 folders7 files");
    h.controller->setScanning(4, false);
    h.advance(10);
    h.controller->uploadQueued(4, 2 * 1048576);
    EXPECT_EQ(h.lastTextOf(4), "Waiting for sync.....Files to upload:1  0.0M / 2.0M  ");
}

TEST(SyncControllerTest, SyncInfoIsLoggedAndTakenWhole) {
    StatusHarness h;
    h.controller->newSyncStatus(3);
    captureStdout();
    h.controller->setSyncInfo(3, 1, 2, 3, 4, 5, 6291456, 5000000000ULL, 9);
    h.drain();
    std::string out = capturedStdout();
    EXPECT_NE(out.find("SYNC-INFO:1, 2, 3, 4, 5, 6291456, 5000000000\n"), std::string::npos)
        << out;
    auto got = h.textsOf(3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].param("text"),
              "Waiting for sync.....New folders:3  Files to download:1  0.0M / 6.0M  "
              "Files to upload:2  0.0M / 4768.4M  To rename:4  To delete:5  ");
    EXPECT_EQ(got[0].param("failed"), "9");
    EXPECT_EQ(got[0].param("syncing"), "false");
}

TEST(SyncControllerTest, RestartedFolderGetsAFreshStatus) {
    StatusHarness h;
    SyncStatus* first = h.controller->newSyncStatus(5);
    first->setAll(0, 0, 0, 0, 7, 0, 0, 0);
    SyncStatus* second = h.controller->newSyncStatus(5);
    EXPECT_NE(first, second);
    h.advance(10);
    h.controller->withSyncStatus(5, [](StatusCounters* s) { s->recompute(); });
    EXPECT_EQ(h.lastTextOf(5), "Synchronized");
    // The old object still works for a thread that held on to it.
    h.advance(10);
    first->addToDelete();
    EXPECT_EQ(h.lastTextOf(5), "Waiting for sync.....To delete:8  ");
}

TEST(SyncControllerTest, ShowSyncTextSendsAtOnceAsBusy) {
    StatusHarness h;
    SyncStatus* status = h.controller->newSyncStatus(6);
    status->setAll(0, 0, 0, 0, 0, 0, 0, 3);
    h.drain();
    // Same second as a built text: the throttle has no say here, and the
    // text is there when the call returns.
    h.controller->showSyncText(6, "Fetching updates from the cloud...");
    auto got = h.server->queries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].param("text"), "Fetching updates from the cloud...");
    EXPECT_EQ(got[1].param("syncing"), "true");
    EXPECT_EQ(got[1].param("failed"), "0");
    EXPECT_TRUE(h.sleepsSoFar().empty());
}

TEST(SyncControllerTest, UnforcedIdleTextWaitsAfterABusyOne) {
    StatusHarness h;
    SyncStatus* status = h.controller->newSyncStatus(1);
    struct Step {
        const char* description;
        std::function<void()> post;
        bool waits;
    };
    const Step steps[] = {
        {"the first unforced idle text waits", [&] { status->addFolderToCreate(); }, true},
        {"a busy text goes at once", [&] { status->addDownloadedBytes(5); }, false},
        {"the idle text after it waits", [&] { status->onFolderCreated(); }, true},
        {"an idle text after an idle one goes at once", [&] { status->addToDelete(); }, false},
        {"a forced idle text goes at once", [&] { status->setSyncing(false); }, false},
        {"busy again", [&] { status->addUploadedBytes(5); }, false},
        {"forced idle after busy goes at once", [&] { status->setSyncing(false); }, false},
    };
    size_t sent = 0;
    size_t waits = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.description);
        h.advance(10);
        step.post();
        h.drain();
        ++sent;
        ASSERT_EQ(h.server->queries().size(), sent);
        auto sleeps = h.sleepsSoFar();
        if (step.waits) {
            ASSERT_EQ(sleeps.size(), waits + 1);
            EXPECT_EQ(sleeps.back().milliseconds, SyncController::kIdleTextWaitMs);
            // The wait came before this text, after every earlier one.
            EXPECT_EQ(sleeps.back().textsSentBefore, sent - 1);
            ++waits;
        } else {
            EXPECT_EQ(sleeps.size(), waits);
        }
    }
}

TEST(SyncControllerTest, TextsOfOtherFoldersQueueBehindTheWait) {
    StatusHarness h;
    SyncStatus* waiting = h.controller->newSyncStatus(1);
    SyncStatus* other = h.controller->newSyncStatus(2);

    std::mutex m;
    std::condition_variable cv;
    bool inSleep = false;
    bool release = false;
    h.holdSleeps([&] {
        std::unique_lock<std::mutex> lock(m);
        inSleep = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });

    waiting->addToDelete();  // unforced idle text: waits
    other->recompute();      // forced, queued behind it
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return inSleep; }));
    }
    // The worker is inside the wait: nothing can have been sent yet.
    EXPECT_TRUE(h.server->queries().empty());
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    h.drain();
    h.holdSleeps(nullptr);
    auto got = h.server->queries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].param("task"), "1");
    EXPECT_EQ(got[1].param("task"), "2");
}

TEST(SyncControllerTest, BaseUrlNamesTheEndpointPort) {
    StatusHarness h;
    EXPECT_EQ(std::string(h.controller->_uiBaseUrl),
              "http://127.0.0.1:" + std::to_string(h.server->port()) + "/");
}

}  // namespace
