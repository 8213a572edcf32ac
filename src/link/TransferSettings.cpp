#include "link/TransferSettings.h"

#include "base/PathText.h"
#include "base/Settings.h"
#include "platform/FileSystem.h"

std::string TransferSettings::hostname() const { return ::hostname; }
bool TransferSettings::useHttps() const { return ::useHttps; }
bool TransferSettings::altTransferMode() const { return ::altTransferMode; }
int64_t TransferSettings::uploadPartSize() const { return ::uploadPartSize; }
int32_t TransferSettings::languageType() const { return ::languageType; }
std::string TransferSettings::sessionId() const { return ::sessionId; }
std::string TransferSettings::cookieFile() const { return joinPath(::dataDir, "cookies.txt"); }

std::string TransferSettings::caFile() const {
    std::string pem = joinPath(::dataDir, "cacert.pem");
    return pathExists(pem) ? pem : std::string();
}

const TransferSettings& transferSettings() {
    static const TransferSettings* settings = new TransferSettings;
    return *settings;
}

namespace {

FailureMap& failuresOf(TransferDirection direction) {
    return direction == TransferDirection::Download ? downloadFailures : uploadFailures;
}

// The seventh failure in a row gives the row up.
constexpr int32_t kFailuresBeforeGivingUp = 6;

}  // namespace

bool countFailure(TransferDirection direction, int32_t syncId, int64_t rowId) {
    FailureMap& map = failuresOf(direction);
    std::lock_guard<std::mutex> lock(map.mutex);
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

int32_t failureCount(TransferDirection direction, int32_t syncId, int64_t rowId) {
    FailureMap& map = failuresOf(direction);
    std::lock_guard<std::mutex> lock(map.mutex);
    auto it = map.counts.find({syncId, rowId});
    return it == map.counts.end() ? 0 : it->second;
}
