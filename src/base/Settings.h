#pragma once

// The process-wide settings: the values initialize hands over, the values
// derived from them, the Pomelo connection flag, the shared tables and the
// pointers to the process-wide singletons. Every object here lives on the
// heap and is never destroyed, so that no static destructor runs under the
// engine's threads when the process ends.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class Logger;
class SyncSettings;
class UiNotifier;
class FileHandlerApi;

// Set by initialize; userId and sessionId may be filled in afterwards from
// the account database by the controller's initialisation.
extern int64_t userId;                 // -1 until known
extern std::string& sessionId;
extern std::string& dataDir;
extern std::string& markerFileName;          // platform's hiddenMarkerName(): statUtf8 hides it
extern std::string& hostname;          // host of the HTTP API, may carry ":port"
extern std::string& pomeloHost;
extern int32_t uiPort;
extern int32_t enterpriseId;
extern bool useHttps;                  // true until initialize says otherwise
extern bool altTransferMode;

// Derived by initialize.
extern int64_t uploadPartSize;         // 16 MiB; -1 means whole files
extern int32_t languageType;           // 1 English, 0 Chinese

// Written on the Pomelo library's thread, read by the script's and task threads.
extern std::atomic<bool>& pomeloConnected;

extern std::string& userName;          // lock owner name we record; nothing sets it
extern const std::string& noDownloadSuffix;
extern const char* const errorNames[5];

// Consecutive failed attempts per (sync id, row id): row ids are only unique
// within one folder database, while the maps are shared by all folders.
struct FailureMap {
    using Key = std::pair<int32_t, int64_t>;
    std::mutex mutex;                  // guards counts; taken alone
    std::map<Key, int32_t> counts;
};
extern FailureMap& downloadFailures;
extern FailureMap& uploadFailures;

// Process-wide singletons, null until created, never released.
extern Logger* logger;
extern SyncSettings* syncSettings;
extern UiNotifier* uiNotifier;
extern FileHandlerApi* fileHandlerApi;
