#include "engine/SyncController.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/FatalExit.h"
#include "base/Settings.h"
#include "base/ThreadPool.h"
#include "engine/SyncStatus.h"
#include "link/FileHandlerApi.h"
#include "link/HttpRequest.h"
#include "link/PomeloClient.h"
#include "platform/Log.h"
#include "store/AccountDB.h"

std::atomic<bool>& lastTextIdle = *new std::atomic<bool>(false);

SyncController::SyncController(FileHandlerApi* api)
    : _accountDB(nullptr),
      _fileHandlerApi(api),
      _ptrWatchdog(nullptr),
      _internalBEAT(0),
      _uiBaseUrl{},
      _taskPool(nullptr),
      _statusPool(nullptr),
      _clock([] { return static_cast<int64_t>(std::time(nullptr)); }),
      _sleeper([](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {
    _accountDB = new AccountDB(this);
    std::snprintf(_uiBaseUrl, sizeof _uiBaseUrl, "http://127.0.0.1:%d/", uiPort);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

SyncController::SyncController() : SyncController(nullptr) {
    // The first controller of the process sets up the one Pomelo session.
    if (fileHandlerApi == nullptr) {
        fileHandlerApi = new FileHandlerApi(new PomeloClient(this, pomeloHost.c_str()));
    }
    _fileHandlerApi = fileHandlerApi;
}

void SyncController::setClock(std::function<int64_t()> clock) { _clock = std::move(clock); }

void SyncController::setSleeper(std::function<void(int64_t)> sleeper) {
    _sleeper = std::move(sleeper);
}

void SyncController::withSyncStatus(int32_t syncId,
                                    const std::function<void(StatusCounters*)>& fn) {
    SyncStatus* status = nullptr;
    {
        std::lock_guard<std::mutex> lock(_statusesMutex);
        auto it = _syncStatuses.find(syncId);
        if (it != _syncStatuses.end()) {
            status = it->second;
        }
    }
    if (status != nullptr) {
        fn(status);
    }
}

SyncStatus* SyncController::newSyncStatus(int32_t syncId) {
    SyncStatus* status = new SyncStatus(this, syncId);
    std::lock_guard<std::mutex> lock(_statusesMutex);
    SyncStatus*& slot = _syncStatuses[syncId];
    if (slot != nullptr) {
        _retiredStatuses.push_back(slot);
    }
    slot = status;
    return status;
}

void SyncController::setScanning(int32_t syncId, bool flag) {
    withSyncStatus(syncId, [flag](StatusCounters* s) { s->setParsing(flag); });
}

void SyncController::setScanCounts(int32_t syncId, uint32_t files, uint32_t folders) {
    withSyncStatus(syncId,
                   [files, folders](StatusCounters* s) { s->setParsingCounts(files, folders); });
}

void SyncController::setSyncInfo(int32_t syncId, uint32_t downloads, uint32_t uploads,
                                 uint32_t newFolders, uint32_t renames, uint32_t deletes,
                                 uint64_t downloadBytes, uint64_t uploadBytes, int32_t failed) {
    logOut("SYNC-INFO:%u, %u, %u, %u, %u, %llu, %llu\n", downloads, uploads, newFolders, renames,
           deletes, static_cast<unsigned long long>(downloadBytes),
           static_cast<unsigned long long>(uploadBytes));
    withSyncStatus(syncId, [=](StatusCounters* s) {
        s->setAll(downloads, uploads, newFolders, renames, deletes, downloadBytes, uploadBytes,
                  failed);
    });
}

void SyncController::refreshStatus(SyncStatus* status, bool force) {
    int64_t now = _clock();
    // A dropped change is not sent on its own later: the next text shows it.
    if (!force && now - status->_lastTextTime < kTextIntervalSeconds) {
        return;
    }
    status->_lastTextTime = now;
    std::string text = status->composeText(languageType != 0, pomeloConnected);
    int32_t syncId = status->_syncId;
    bool syncing = status->_syncing;
    int32_t failed = status->_failedCount;
    _statusPool->enqueue([this, syncId, text, syncing, force, failed] {
        sendStatusTask(syncId, text, syncing, force, failed);
    });
}

void SyncController::sendStatusTask(int32_t syncId, const std::string& text, bool syncing,
                                    bool force, int32_t failed) {
    logOut("displayText:%s\n", text.c_str());
    // An idle text right after a busy one is held back a little, so that a
    // short lull between transfers does not flash "synchronized". Every text
    // queued behind it waits as well.
    if (!syncing && !force && !lastTextIdle) {
        logOut("NEED TO SLEEP FOR A WHILE HERE...\n");
        _sleeper(kIdleTextWaitMs);
    }
    HttpRequest request;
    std::string reply;
    request.internalNotify(std::string(_uiBaseUrl), syncId, text, syncing, failed, reply);
    lastTextIdle = !syncing;
}

void SyncController::showSyncText(int32_t syncId, const std::string& text) {
    HttpRequest request;
    std::string reply;
    request.internalNotify(std::string(_uiBaseUrl), syncId, text, true, 0, reply);
}

void SyncController::watchdogLoop() {
    std::this_thread::sleep_for(std::chrono::milliseconds(_watchdogPeriodMs));
    int32_t beat = _internalBEAT;
    if (beat != 0) {
        int32_t remembered;
        do {
            remembered = beat;
            std::this_thread::sleep_for(std::chrono::milliseconds(_watchdogPeriodMs));
            beat = _internalBEAT;
        } while (beat != remembered);
    }
    logOut("_internalBEAT HAS NOT BEEN UPDATED FOR A LONG TIME\n");
    fatalExit(2000);
}

bool SyncController::touch(int32_t networkState) {
    if (networkState == 1 && !pomeloConnected) {
        logOut("pomelo outside is connected, but inside is not...\n");
        return false;
    }
    const int32_t beat = ++_internalBEAT;
    logOut("_internalBEAT:%d, networkingStat:%d\n", beat, networkState);
    return true;
}
