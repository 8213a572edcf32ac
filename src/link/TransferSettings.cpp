/*
 * Hands the process-wide settings to the transfers and remembers, per sync folder and row, how
 * earlier transfers ended. Three kinds of memory are kept apart: counts of failures in a row, the
 * times of space refusals with the folders already alerted, and the times of failed attempts. Each
 * function that touches one of them holds that table's mutex for the whole look-up and change, and
 * none takes two, so there is no lock order to keep. Waits that have run out are removed by the
 * query that finds them, not by a timer.
 */
#include "link/TransferSettings.h"

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "base/PathText.h"
#include "base/Settings.h"
#include "platform/FileSystem.h"

// The leading :: reaches the global; without it the name would mean the member function itself.
std::string TransferSettings::hostname() const { return ::hostname; }
bool TransferSettings::useHttps() const { return ::useHttps; }
bool TransferSettings::altTransferMode() const { return ::altTransferMode; }
int64_t TransferSettings::uploadPartSize() const { return ::uploadPartSize; }
int32_t TransferSettings::languageType() const { return ::languageType; }
std::string TransferSettings::sessionId() const { return ::sessionId; }
std::string TransferSettings::cookieFile() const { return joinPath(::dataDir, "cookies.txt"); }

// The file is looked for at each call, so one that appears or vanishes while the process runs is
// noticed by the next call.
std::string TransferSettings::caFile() const {
    std::string pem = joinPath(::dataDir, "cacert.pem");
    return pathExists(pem) ? pem : std::string();
}

const TransferSettings& transferSettings() {
    static const TransferSettings* settings = new TransferSettings;
    return *settings;
}

namespace {

// Each direction has a map of its own, so failed uploads of a row do not use up the tries of its
// download.
FailureMap& failuresOf(TransferDirection direction) {
    return direction == TransferDirection::Download ? downloadFailures : uploadFailures;
}

// The seventh failure in a row gives the row up.
constexpr int32_t kFailuresBeforeGivingUp = 6;

using Clock = std::chrono::steady_clock;
using AttemptKey = std::tuple<int, int32_t, int64_t>;

// Never destroyed: task threads may still record while the process ends.
struct FailedAttempts {
    std::mutex mutex;  // guards times; taken alone
    // Steady time, so setting the system clock neither shortens nor lengthens a wait.
    std::map<AttemptKey, Clock::time_point> times;
};
FailedAttempts& failedAttempts() {
    static FailedAttempts* attempts = new FailedAttempts;
    return *attempts;
}

// One map serves both directions here, so the direction is part of the key.
AttemptKey attemptKey(TransferDirection direction, int32_t syncId, int64_t rowId) {
    return AttemptKey(direction == TransferDirection::Download ? 0 : 1, syncId, rowId);
}

}  // namespace

// The first six calls for a row store 1 to 6 and return false. The seventh finds 6, erases the
// entry and returns true, and a later failure starts again at 1.
bool countFailure(TransferDirection direction, int32_t syncId, int64_t rowId) {
    FailureMap& map = failuresOf(direction);
    std::lock_guard<std::mutex> lock(map.mutex);
    // A row not seen before is inserted with count 0. The reference dies with the erase below.
    int32_t& count = map.counts[{syncId, rowId}];
    if (count < kFailuresBeforeGivingUp) {
        ++count;
        return false;
    }
    map.counts.erase({syncId, rowId});
    return true;
}

void dropFailures(TransferDirection direction, int32_t syncId, int64_t rowId) {
    FailureMap& map = failuresOf(direction);
    std::lock_guard<std::mutex> lock(map.mutex);
    map.counts.erase({syncId, rowId});
}

// Uses find, as indexing would add an entry for each row asked about.
int32_t failureCount(TransferDirection direction, int32_t syncId, int64_t rowId) {
    FailureMap& map = failuresOf(direction);
    std::lock_guard<std::mutex> lock(map.mutex);
    auto it = map.counts.find({syncId, rowId});
    return it == map.counts.end() ? 0 : it->second;
}

namespace {

// The mutex guards both refusedAt, with times per folder and row, and alerted, the folders that
// have had their alert.
struct SpaceRefusals {
    std::mutex mutex;
    std::map<std::pair<int32_t, int64_t>, int64_t> refusedAt;
    std::set<int32_t> alerted;
};

SpaceRefusals& spaceRefusals() {
    static SpaceRefusals* refusals = new SpaceRefusals;
    return *refusals;
}

}  // namespace

// A repeated refusal overwrites the time, so the wait starts anew.
void noteSpaceRefusal(int32_t syncId, int64_t rowId, int64_t now) {
    SpaceRefusals& r = spaceRefusals();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.refusedAt[{syncId, rowId}] = now;
}

// For a refusal at 1000 this is true from 1000 to 1059. At 1060, or at 999 after the clock was set
// back, the entry is erased and the row is free.
bool spaceRefusalHolds(int32_t syncId, int64_t rowId, int64_t now) {
    SpaceRefusals& r = spaceRefusals();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.refusedAt.find({syncId, rowId});
    if (it == r.refusedAt.end()) return false;
    // A clock set back does not hold the row for longer than the wait.
    if (now >= it->second && now - it->second < kSpaceRetrySeconds) return true;
    r.refusedAt.erase(it);
    return false;
}

// Test and mark are one insert under the lock, so of two threads reporting the same folder just
// one gets true.
bool claimSpaceAlert(int32_t syncId) {
    SpaceRefusals& r = spaceRefusals();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.alerted.insert(syncId).second;
}

// Only this row's hold ends; other refused rows of the folder wait out their own time.
void spaceFreedFor(int32_t syncId, int64_t rowId) {
    SpaceRefusals& r = spaceRefusals();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.refusedAt.erase({syncId, rowId});
    r.alerted.erase(syncId);
}

void forgetSpaceRefusals(int32_t syncId) {
    SpaceRefusals& r = spaceRefusals();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The loop goes on from the iterator erase returns, because the erased one is no longer valid.
    for (auto it = r.refusedAt.begin(); it != r.refusedAt.end();) {
        if (it->first.first == syncId)
            it = r.refusedAt.erase(it);
        else
            ++it;
    }
    r.alerted.erase(syncId);
}

void noteFailedAttempt(TransferDirection direction, int32_t syncId, int64_t rowId) {
    FailedAttempts& attempts = failedAttempts();
    std::lock_guard<std::mutex> lock(attempts.mutex);
    attempts.times[attemptKey(direction, syncId, rowId)] = Clock::now();
}

void clearFailedAttempt(TransferDirection direction, int32_t syncId, int64_t rowId) {
    FailedAttempts& attempts = failedAttempts();
    std::lock_guard<std::mutex> lock(attempts.mutex);
    attempts.times.erase(attemptKey(direction, syncId, rowId));
}

// A waitSeconds of 0 never holds a row back, since the elapsed time is not below zero.
bool attemptMustWait(TransferDirection direction, int32_t syncId, int64_t rowId, int32_t waitSeconds) {
    FailedAttempts& attempts = failedAttempts();
    std::lock_guard<std::mutex> lock(attempts.mutex);
    auto it = attempts.times.find(attemptKey(direction, syncId, rowId));
    if (it == attempts.times.end()) return false;
    if (Clock::now() - it->second < std::chrono::seconds(waitSeconds)) return true;
    attempts.times.erase(it);
    return false;
}
