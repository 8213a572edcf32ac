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
