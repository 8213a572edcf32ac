#include "base/Settings.h"

#include "platform/FileSystem.h"

int64_t userId = -1;
std::string& sessionId = *new std::string();
std::string& dataDir = *new std::string();
std::string& markerFileName = hiddenMarkerName();
std::string& hostname = *new std::string();
std::string& pomeloHost = *new std::string();
int32_t uiPort = 0;
int32_t enterpriseId = 0;
bool useHttps = true;
bool altTransferMode = false;

int64_t uploadPartSize = 16777216;
int32_t languageType = 0;

std::atomic<bool>& pomeloConnected = *new std::atomic<bool>(false);

std::string& userName = *new std::string();
const std::string& noDownloadSuffix = *new std::string(".无下载权限");
const char* const errorNames[5] = {"CANT_CREATE_FOLDER", "CANT_UPLOAD", "CANT_DELETE",
                                   "CANT_RENAME", "CANT_NEWVERSION"};

FailureMap& downloadFailures = *new FailureMap();
FailureMap& uploadFailures = *new FailureMap();

Logger* logger = nullptr;
SyncSettings* syncSettings = nullptr;
UiNotifier* uiNotifier = nullptr;
FileHandlerApi* fileHandlerApi = nullptr;
