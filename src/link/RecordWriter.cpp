/*
 * Moves grouped record writes from the collecting thread to a writer thread. Writes gather in
 * collected without a lock, endRecords appends them to handed under the mutex, and writerMain
 * takes all of handed and runs it on the target. Two counters, handedGroups and committedGroups,
 * tell everyone how far the writer has come; they are equal when it has nothing left to do.
 */
#include "link/RecordWriter.h"

#include <utility>

RecordWriter::RecordWriter(TransferRecords* records) : target(records) {}

RecordWriter::~RecordWriter() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex so that the writer cannot miss it between testing its condition and
        // sleeping. Groups already handed over are still written before the join returns.
        stopping = true;
    }
    changed.notify_all();
    if (writer.joinable()) writer.join();
}

void RecordWriter::add(Write write) {
    if (collector.load() == std::this_thread::get_id()) {
        collected.push_back(std::move(write));
        return;
    }
    // Waits for handed groups only: a write from another thread can reach the target before those
    // still being collected.
    waitForRecords();
    write(*target);
}

void RecordWriter::beginRecords() {
    collected.clear();
    collector = std::this_thread::get_id();
}

void RecordWriter::endRecords() {
    // A call from a thread that is not collecting has no effect.
    if (collector.load() != std::this_thread::get_id()) return;
    collector = std::thread::id();
    if (collected.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (Write& write : collected) handed.push_back(std::move(write));
        ++handedGroups;
        // Started under the mutex, which the new thread needs before it can look at the queue.
        if (!writer.joinable()) writer = std::thread(&RecordWriter::writerMain, this);
    }
    collected.clear();
    changed.notify_all();
}

// Must not be called from a write the writer is running, since the count it waits for moves only
// after that write returns.
void RecordWriter::waitForRecords() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return committedGroups == handedGroups; });
}

uint64_t RecordWriter::recordsMark() {
    std::lock_guard<std::mutex> lock(mutex);
    return handedGroups;
}

bool RecordWriter::recordsCommitted(uint64_t mark) {
    std::lock_guard<std::mutex> lock(mutex);
    return committedGroups >= mark;
}

void RecordWriter::onRecordsCommitted(std::function<void()> call) {
    std::lock_guard<std::mutex> lock(mutex);
    notice = std::move(call);
}

void RecordWriter::writerMain() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return committedGroups != handedGroups || stopping; });
        if (committedGroups == handedGroups) return;
        std::vector<Write> batch;
        batch.swap(handed);
        // Taken together with the batch, so groups handed over later are not counted. If groups 2
        // and 3 arrive while group 1 is written, the next turn takes both and committedGroups goes
        // from 1 to 3.
        const uint64_t upTo = handedGroups;
        // Unlocked while the target works, so that endRecords need not wait for the database.
        lock.unlock();
        target->beginRecords();
        for (Write& write : batch) write(*target);
        target->endRecords();
        batch.clear();
        lock.lock();
        committedGroups = upTo;
        // Runs with the mutex held, so the notice must not call back into this object's locking
        // methods.
        if (notice) notice();
        changed.notify_all();
    }
}

void RecordWriter::markDownloaded(int32_t syncId, int64_t fileId, const std::string& localPath, int64_t size,
                                  const std::string& digest, bool success, int64_t mTime) {
    // Capturing by value copies the strings and rows behind the reference parameters, which may be
    // gone when the writer runs this.
    add([=](TransferRecords& db) { db.markDownloaded(syncId, fileId, localPath, size, digest, success, mTime); });
}

void RecordWriter::setStatusById(int32_t syncId, int64_t id, int32_t status) {
    add([=](TransferRecords& db) { db.setStatusById(syncId, id, status); });
}

void RecordWriter::setStatusByFileId(int32_t syncId, int64_t fileId, int32_t status) {
    add([=](TransferRecords& db) { db.setStatusByFileId(syncId, fileId, status); });
}

void RecordWriter::addFailedFile(int32_t syncId, const FileInfo& row, const std::string& localPath, int32_t code,
                                 int32_t flag) {
    add([=](TransferRecords& db) { db.addFailedFile(syncId, row, localPath, code, flag); });
}

void RecordWriter::markUploaded(int32_t syncId, const FileInfo& row, int32_t status) {
    add([=](TransferRecords& db) { db.markUploaded(syncId, row, status); });
}

void RecordWriter::markNewVersionUploaded(int32_t syncId, const FileInfo& row, int32_t status) {
    add([=](TransferRecords& db) { db.markNewVersionUploaded(syncId, row, status); });
}

void RecordWriter::setStatusAndDigest(int32_t syncId, const FileInfo& row, int32_t status) {
    add([=](TransferRecords& db) { db.setStatusAndDigest(syncId, row, status); });
}

void RecordWriter::removeItem(int32_t syncId, const FileInfo& row) {
    add([=](TransferRecords& db) { db.removeItem(syncId, row); });
}

int64_t RecordWriter::sumBytesToUpload(int32_t syncId) {
    // Writes this thread is still collecting are not in the sum.
    waitForRecords();
    return target->sumBytesToUpload(syncId);
}

void RecordWriter::selectFilesToDownload(int32_t syncId, const std::function<void(const FileInfo&)>& fn) {
    waitForRecords();
    target->selectFilesToDownload(syncId, fn);
}
