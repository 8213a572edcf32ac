#include "engine/SyncStatus.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "StatusHarness.h"

namespace {

using Step = std::function<void(StatusCounters*)>;

constexpr uint64_t MiB = 1048576;

struct TextCase {
    const char* description;
    std::vector<Step> steps;
    const char* expected;
};

// Each step runs a clock tick after the one before, so every step that asks
// for a text gets one; the case checks the text after its last step.
void checkTexts(int32_t language, const std::vector<TextCase>& cases) {
    StatusHarness h(language);
    int32_t syncId = 0;
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.description);
        ++syncId;
        SyncStatus* status = h.controller->newSyncStatus(syncId);
        for (const Step& step : c.steps) {
            h.advance(10);
            step(status);
        }
        EXPECT_EQ(h.lastTextOf(syncId), c.expected);
    }
}

Step all(uint32_t downloads, uint32_t uploads, uint32_t folders, uint32_t renames,
         uint32_t deletes, uint64_t downloadBytes, uint64_t uploadBytes) {
    return [=](StatusCounters* s) {
        s->setAll(downloads, uploads, folders, renames, deletes, downloadBytes, uploadBytes, 0);
    };
}
Step syncing(bool flag) {
    return [flag](StatusCounters* s) { s->setSyncing(flag); };
}
Step scanning(bool flag) {
    return [flag](StatusCounters* s) { s->setParsing(flag); };
}
Step scanCounts(uint32_t files, uint32_t folders) {
    return [=](StatusCounters* s) { s->setParsingCounts(files, folders); };
}
Step downloaded(int64_t n) {
    return [n](StatusCounters* s) { s->addDownloadedBytes(n); };
}
Step uploaded(int64_t n) {
    return [n](StatusCounters* s) { s->addUploadedBytes(n); };
}
const Step lockedUpload = [](StatusCounters* s) { s->addLockedUpload(); };
const Step recompute = [](StatusCounters* s) { s->recompute(); };

TEST(SyncStatusTest, EnglishTexts) {
    checkTexts(1, {
        {"scan just begun", {scanning(true)}, "Scanning the local folder....."},
        {"scan counts run together",
         {scanning(true), scanCounts(12, 3)},
         "Scanning the local folder.....3 folders12 files"},
        {"scan with files only", {scanning(true), scanCounts(5, 0)},
         "Scanning the local folder.....5 files"},
        {"a scan hides the pending groups", {all(1, 1, 1, 1, 1, 0, 0), scanning(true)},
         "Scanning the local folder....."},
        {"nothing to do", {syncing(false)}, "Synchronized"},
        {"busy with nothing counted", {syncing(true)}, "Synchronizing....."},
        {"every group in order",
         {all(2, 3, 1, 4, 5, 3 * MiB, 1 * MiB), syncing(true), downloaded(3 * MiB / 2)},
         "Synchronizing.....New folders:1  Files to download:2  1.5M / 3.0M  "
         "Files to upload:3  0.0M / 1.0M  To rename:4  To delete:5  "},
        {"pending work while not busy", {all(0, 1, 0, 0, 0, 0, 2 * MiB)},
         "Waiting for sync.....Files to upload:1  0.0M / 2.0M  "},
        {"done beyond the total shows the total", {all(1, 0, 0, 0, 0, MiB, 0), downloaded(3 * MiB)},
         "Synchronizing.....Files to download:1  1.0M / 1.0M  "},
        {"locked uploads still show but are not busy",
         {all(0, 2, 0, 0, 0, 0, 0), lockedUpload, lockedUpload, recompute},
         "Waiting for sync.....Files to upload:2  0.0M / 0.0M  "},
        {"a scan that ended shows the work again", {all(0, 0, 0, 0, 2, 0, 0), scanning(true), scanning(false)},
         "Waiting for sync.....To delete:2  "},
    });
}

TEST(SyncStatusTest, ChineseTexts) {
    checkTexts(0, {
        {"two uploads, a third sent",
         {all(0, 2, 0, 0, 0, 0, 3 * MiB / 2), uploaded(MiB / 2)},
         "正在同步...... 待上传文件:2个    0.5M / 1.5M  "},
        {"scan counts", {scanning(true), scanCounts(12, 3)},
         "正在扫描本地目录...... 3个文件夹 12个文件"},
        {"nothing to do", {recompute}, "已同步"},
        {"every group while waiting", {all(2, 1, 1, 4, 5, 0, 0)},
         "等待同步...... 待新建目录:1  待下载文件:2个    0.0M / 0.0M  "
         "待上传文件:1个    0.0M / 0.0M  待重命名:4  待删除:5  "},
    });
}

TEST(SyncStatusTest, WithoutASessionTheIdleWordIsTheWaitingHeader) {
    struct Case {
        int32_t language;
        const char* expected;
    };
    const Case cases[] = {{1, "Waiting for sync....."}, {0, "等待同步...... "}};
    for (const Case& c : cases) {
        StatusHarness h(c.language);
        pomeloConnected = false;
        SyncStatus* status = h.controller->newSyncStatus(1);
        h.advance(10);
        status->setSyncing(false);
        EXPECT_EQ(h.lastTextOf(1), c.expected);
        // Pending work reads as it does with the session up.
        h.advance(10);
        status->setAll(0, 0, 0, 0, 1, 0, 0, 0);
        EXPECT_EQ(h.lastTextOf(1), std::string(c.expected) + (c.language ? "To delete:1  " : "待删除:1  "));
    }
    pomeloConnected = true;
}

TEST(SyncStatusTest, FinishesAtZeroChangeNothingAndSendNothing) {
    StatusHarness h;
    SyncStatus* status = h.controller->newSyncStatus(1);
    const Step atZero[] = {
        [](StatusCounters* s) { s->onDownloadFinished(100); },
        [](StatusCounters* s) { s->onUploadFinished(100); },
        [](StatusCounters* s) { s->onFolderCreated(); },
        [](StatusCounters* s) { s->onRenamed(); },
    };
    for (const Step& step : atZero) {
        h.advance(10);
        step(status);
    }
    EXPECT_TRUE(h.textsOf(1).empty());
    // A counter that wrapped below zero would show here.
    h.advance(10);
    status->recompute();
    EXPECT_EQ(h.lastTextOf(1), "Synchronized");

    // The same once a counter has come back down to zero.
    status->setAll(1, 0, 0, 0, 0, 10, 0, 0);
    status->onDownloadFinished(10);
    size_t texts = h.textsOf(1).size();
    h.advance(10);
    status->onDownloadFinished(10);
    EXPECT_EQ(h.textsOf(1).size(), texts);
}

TEST(SyncStatusTest, LastFinishedTransferForcesTheIdleText) {
    struct Case {
        const char* description;
        Step queue;
        Step finish;
    };
    const Case cases[] = {
        {"download", [](StatusCounters* s) { s->onDownloadQueued(MiB); },
         [](StatusCounters* s) { s->onDownloadFinished(MiB); }},
        {"upload", [](StatusCounters* s) { s->onUploadQueued(MiB); },
         [](StatusCounters* s) { s->onUploadFinished(MiB); }},
    };
    StatusHarness h;
    int32_t syncId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        SyncStatus* status = h.controller->newSyncStatus(++syncId);
        c.queue(status);
        c.queue(status);
        // No clock tick: only a forced text gets through from here on.
        c.finish(status);
        size_t texts = h.textsOf(syncId).size();
        c.finish(status);
        auto got = h.textsOf(syncId);
        ASSERT_EQ(got.size(), texts + 1);
        EXPECT_EQ(got.back().param("text"), "Synchronized");
        EXPECT_EQ(got.back().param("syncing"), "false");

        // The next cycle's sizes start again from zero.
        h.advance(10);
        c.queue(status);
        EXPECT_EQ(h.lastTextOf(syncId).find("1.0M / 1.0M"), std::string::npos);
    }
}

TEST(SyncStatusTest, ThrottleLetsOneUnforcedTextThroughEveryThreeSeconds) {
    struct Case {
        const char* description;
        int64_t after;  // seconds after the last built text; negative: the clock went back
        bool forced;
        bool built;
    };
    const Case cases[] = {
        {"same second", 0, false, false},
        {"two seconds later", 2, false, false},
        {"three seconds later", 3, false, true},
        {"long after", 600, false, true},
        {"clock went back", -5, false, false},
        {"forced in the same second", 0, true, true},
        {"forced after the clock went back", -5, true, true},
    };
    StatusHarness h;
    int32_t syncId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        SyncStatus* status = h.controller->newSyncStatus(++syncId);
        h.advance(100);
        status->recompute();  // forced: starts the 3 seconds
        h.advance(c.after);
        if (c.forced) {
            status->setSyncing(true);
        } else {
            status->addToDelete();
        }
        EXPECT_EQ(h.textsOf(syncId).size(), c.built ? 2u : 1u);
    }
}

TEST(SyncStatusTest, ForcedTextRestartsTheInterval) {
    StatusHarness h;
    SyncStatus* status = h.controller->newSyncStatus(1);
    status->recompute();
    h.advance(2);
    status->recompute();
    h.advance(2);
    status->addToDelete();  // 4 s after the first text, 2 s after the forced one
    EXPECT_EQ(h.textsOf(1).size(), 2u);
}

TEST(SyncStatusTest, DroppedChangeShowsInTheNextText) {
    StatusHarness h;
    SyncStatus* status = h.controller->newSyncStatus(1);
    status->recompute();
    h.advance(1);
    status->addToDelete();
    h.advance(2);
    status->addToRename();
    auto got = h.textsOf(1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].param("text"), "Waiting for sync.....To rename:1  To delete:1  ");
}

TEST(SyncStatusTest, ConcurrentPostsKeepEveryCount) {
    StatusHarness h;
    SyncStatus* status = h.controller->newSyncStatus(1);
    const int threads = 4;
    const int each = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                status->onUploadQueued(1);
                status->addToRename();
            }
        });
    }
    for (auto& p : posters) p.join();
    h.advance(10);
    status->recompute();
    EXPECT_EQ(h.lastTextOf(1),
              "Synchronizing.....Files to upload:2000  0.0M / 0.0M  To rename:2000  ");
}

}  // namespace
