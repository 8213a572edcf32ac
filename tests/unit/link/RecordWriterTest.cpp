#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Gate.h"
#include "link/RecordWriter.h"

namespace {

// Notes each call with the thread it ran on. A shut gate holds the
// writer in its beginRecords until the test opens it.
class NotedRecords : public TransferRecords {
public:
    struct Call {
        std::string what;
        std::thread::id thread;
    };

    void markDownloaded(int32_t, int64_t fileId, const std::string&, int64_t, const std::string&, bool,
                        int64_t) override {
        note("downloaded " + std::to_string(fileId));
    }
    void setStatusById(int32_t, int64_t id, int32_t status) override {
        note("status " + std::to_string(id) + "=" + std::to_string(status));
    }
    void setStatusByFileId(int32_t, int64_t, int32_t) override { note("statusByFileId"); }
    void addFailedFile(int32_t, const FileInfo& row, const std::string&, int32_t, int32_t) override {
        note("failed " + row.fileName);
    }
    void markUploaded(int32_t, const FileInfo& row, int32_t) override { note("uploaded " + row.fileName); }
    void markNewVersionUploaded(int32_t, const FileInfo&, int32_t) override { note("newVersion"); }
    void setStatusAndDigest(int32_t, const FileInfo&, int32_t) override { note("statusAndDigest"); }
    void removeItem(int32_t, const FileInfo&) override { note("remove"); }
    void beginRecords() override {
        gate.pass();
        note("begin");
    }
    void endRecords() override { note("end"); }
    int64_t sumBytesToUpload(int32_t) override {
        note("sum");
        return 7;
    }
    void selectFilesToDownload(int32_t, const std::function<void(const FileInfo&)>&) override { note("select"); }

    Gate gate;

    std::vector<Call> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const Call& c : taken()) out.push_back(c.what);
        return out;
    }

private:
    void note(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({what, std::this_thread::get_id()});
    }
    std::mutex mutex;
    std::vector<Call> calls;
};

FileInfo named(const std::string& name) {
    FileInfo row;
    row.fileName = name;
    return row;
}

}  // namespace

// A group's writes are written in their order by another thread, between
// the target's own begin and end, once the group is handed over.
TEST(RecordWriter, AGroupIsWrittenApartInItsOrderAndCommittedTogether) {
    NotedRecords target;
    RecordWriter writer(&target);
    writer.beginRecords();
    writer.markUploaded(1, named("a"), 0);
    writer.setStatusById(1, 5, 19);
    writer.addFailedFile(1, named("b"), "/x/b", 30, 1);
    writer.markDownloaded(1, 9, "/x/c", 3, "d", true, 4);
    EXPECT_TRUE(target.taken().empty()) << "written before the group ended";
    writer.endRecords();
    writer.waitForRecords();
    const std::vector<NotedRecords::Call> calls = target.taken();
    ASSERT_EQ(target.names(), (std::vector<std::string>{"begin", "uploaded a", "status 5=19", "failed b",
                                                        "downloaded 9", "end"}));
    for (const NotedRecords::Call& c : calls) {
        EXPECT_NE(c.thread, std::this_thread::get_id()) << c.what;
        EXPECT_EQ(c.thread, calls.front().thread) << c.what;
    }
    // A group with nothing in it hands nothing over.
    writer.beginRecords();
    writer.endRecords();
    writer.waitForRecords();
    EXPECT_EQ(target.taken().size(), calls.size());
}

// What comes after a group, on any thread, finds the group written: a later
// write must not be overwritten by an earlier record, and a read must see it.
TEST(RecordWriter, WritesAndReadsAfterAGroupWaitForIt) {
    struct Case {
        const char* name;
        std::function<void(RecordWriter&)> after;
        const char* noted;
    };
    const std::vector<Case> cases = {
        {"a write", [](RecordWriter& w) { w.setStatusById(1, 5, 2); }, "status 5=2"},
        {"a read", [](RecordWriter& w) { EXPECT_EQ(w.sumBytesToUpload(1), 7); }, "sum"},
        {"a walk", [](RecordWriter& w) { w.selectFilesToDownload(1, [](const FileInfo&) {}); }, "select"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NotedRecords target;
        RecordWriter writer(&target);
        target.gate.set(false);
        writer.beginRecords();
        writer.markUploaded(1, named("a"), 0);
        writer.endRecords();
        // Held in the target's begin until the gate opens: whatever comes
        // next and does not wait for the group is noted first.
        std::thread opener([&target] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            target.gate.set(true);
        });
        c.after(writer);
        opener.join();
        writer.waitForRecords();
        EXPECT_EQ(target.names(), (std::vector<std::string>{"begin", "uploaded a", "end", c.noted}));
    }
}

// The next groups are collected and handed over while one is written,
// without waiting for it; they are written after it, in their order, and
// those handed meanwhile commit together. The marks say which are
// committed, and each commit is announced.
TEST(RecordWriter, GroupsHandedWhileOneIsWrittenFollowItTogether) {
    NotedRecords target;
    RecordWriter writer(&target);
    std::atomic<int> commits{0};
    writer.onRecordsCommitted([&commits] { ++commits; });
    EXPECT_EQ(writer.recordsMark(), 0u);
    EXPECT_TRUE(writer.recordsCommitted(0));
    target.gate.set(false);
    writer.beginRecords();
    writer.markUploaded(1, named("a"), 0);
    writer.endRecords();
    const uint64_t first = writer.recordsMark();
    EXPECT_TRUE(target.gate.waitForArrival()) << "the writer never came to the gate";
    for (const char* name : {"b", "c"}) {
        writer.beginRecords();
        writer.markUploaded(1, named(name), 0);
        writer.endRecords();
    }
    const uint64_t last = writer.recordsMark();
    EXPECT_GT(last, first);
    EXPECT_FALSE(writer.recordsCommitted(first));
    EXPECT_EQ(commits.load(), 0);
    target.gate.set(true);
    writer.waitForRecords();
    EXPECT_TRUE(writer.recordsCommitted(last));
    EXPECT_EQ(commits.load(), 2);
    EXPECT_EQ(target.names(), (std::vector<std::string>{"begin", "uploaded a", "end", "begin", "uploaded b",
                                                        "uploaded c", "end"}));
}

// Another thread's write during a group is no part of it.
TEST(RecordWriter, OnlyTheCollectingThreadsWritesAreKept) {
    NotedRecords target;
    RecordWriter writer(&target);
    writer.beginRecords();
    std::thread other([&writer] { writer.setStatusById(1, 8, 1); });
    other.join();
    EXPECT_EQ(target.names(), (std::vector<std::string>{"status 8=1"}));
    writer.markUploaded(1, named("a"), 0);
    writer.endRecords();
    writer.waitForRecords();
    EXPECT_EQ(target.names(), (std::vector<std::string>{"status 8=1", "begin", "uploaded a", "end"}));
}
