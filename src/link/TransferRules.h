#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "link/TransferSettings.h"

// The outcome tables of the transfers, kept free of libcurl and files so
// that each can be checked by itself.

// A server refusal code as the transfer records it: a code that the
// transfer also uses for a local outcome is moved out of their way, so a
// refusal is never taken for success or for a local condition.
int32_t refusalResult(TransferDirection direction, int32_t serverCode);

// What the end of a download records.
enum class DownloadRecord { Nothing, Downloaded, TempFileError, GoneOnServer, Retry, Counted };
DownloadRecord downloadRecordFor(int32_t resultCode);

// What the end of an upload records.
enum class UploadRecord { RuledOut, Nothing, Uploaded, NoRight, Rejected, TooBig, NoSpace, Counted };
UploadRecord uploadRecordFor(int32_t resultCode);

// An alert for the desktop application; send is false when there is none.
struct TransferAlert {
    bool send = false;
    std::string text;
    std::string action;
};

TransferAlert downloadRefusalAlert(int32_t code, const std::string& localPath, int32_t language);
TransferAlert preUploadRefusalAlert(int32_t code, bool isNewVersion, const std::string& localPath,
                                    int32_t language);
TransferAlert uploadRefusalAlert(int32_t code, bool isNewVersion, const std::string& localPath,
                                 const std::string& fileName, const std::string& msg,
                                 int32_t language);
TransferAlert batchSpaceAlert(int64_t folderSize, int32_t language);
TransferAlert renameFailedAlert(const std::string& localPath);

// Only these replies carry a body that belongs to the file.
inline bool bodyBelongsToFile(long httpCode) { return httpCode == 200 || httpCode == 206; }

// "<stem> (conflict <YYYY-MM-DD HHMMSS>)<ext>" beside the path, in local time.
std::string conflictPath(const std::string& path, std::time_t when);

// Pre-upload time-out in seconds: 60, or 60 per whole GiB above 1 GiB.
long preUploadTimeout(int64_t fileSize);

// Sizes compare with the part size unsigned, so a part size of -1 never splits.
inline bool isBlockUpload(int64_t fileSize, int64_t partSize) {
    return static_cast<uint64_t>(fileSize) > static_cast<uint64_t>(partSize);
}
inline int64_t partLength(int64_t fileSize, int64_t offset, int64_t partSize) {
    uint64_t left = static_cast<uint64_t>(fileSize - offset);
    uint64_t cap = static_cast<uint64_t>(partSize);
    return static_cast<int64_t>(left < cap ? left : cap);
}
