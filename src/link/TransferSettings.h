#pragma once

#include <cstdint>
#include <string>

// The process-wide settings the transfers read, in the form they need them.
class TransferSettings {
public:
    std::string hostname() const;
    bool useHttps() const;
    bool altTransferMode() const;
    // 16 MiB, or -1 when whole files are sent.
    int64_t uploadPartSize() const;
    // 1 English, 0 Chinese.
    int32_t languageType() const;
    std::string sessionId() const;
    // "cookies.txt" in the data directory.
    std::string cookieFile() const;
    // "cacert.pem" in the data directory when it exists, else empty.
    std::string caFile() const;
    // "https" or "http".
    const char* scheme() const { return useHttps() ? "https" : "http"; }
};

const TransferSettings& transferSettings();

// The consecutive failures of one row's transfers, per direction, kept for
// the life of the process and keyed by sync folder and row.
enum class TransferDirection { Download, Upload };

// Counts one failure; true when this one is the seventh in a row, in which
// case the count is dropped and the caller gives the row up.
bool countFailure(TransferDirection direction, int32_t syncId, int64_t rowId);
void dropFailures(TransferDirection direction, int32_t syncId, int64_t rowId);
// The current count (0 when none), for inspection.
int32_t failureCount(TransferDirection direction, int32_t syncId, int64_t rowId);

// Uploads the server refuses for lack of space (its own or the sharer's)
// are not failures of the file: they are neither counted nor given up, only
// held back for a while, and the folder hears of it once until one of its
// uploads goes through. Times are seconds since 1970.
constexpr int64_t kSpaceRetrySeconds = 60;
inline bool isSpaceRefusal(int32_t serverCode) { return serverCode == 7 || serverCode == 328; }
void noteSpaceRefusal(int32_t syncId, int64_t rowId, int64_t now);
// True while the row's last space refusal is less than kSpaceRetrySeconds old.
bool spaceRefusalHolds(int32_t syncId, int64_t rowId, int64_t now);
// True for the folder's first space refusal since its last upload went
// through (the caller sends the alert).
bool claimSpaceAlert(int32_t syncId);
// An upload of the folder went through: the row is held back no longer, and
// the next space refusal is told again.
void spaceFreedFor(int32_t syncId, int64_t rowId);
// A start of the folder's engine tries every held-back upload again.
void forgetSpaceRefusals(int32_t syncId);

// When each row's last transfer attempt failed, kept like the counts: a row
// is not tried again before its folder's base interval has passed since.
void noteFailedAttempt(TransferDirection direction, int32_t syncId, int64_t rowId);
void clearFailedAttempt(TransferDirection direction, int32_t syncId, int64_t rowId);
// True while fewer than waitSeconds have passed since the last failed attempt.
bool attemptMustWait(TransferDirection direction, int32_t syncId, int64_t rowId, int32_t waitSeconds);
