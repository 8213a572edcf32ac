#include "engine/FolderTransferOwner.h"

#include "engine/StorageHandler.h"
#include "engine/SyncController.h"
#include "link/FileHandlerApi.h"
#include "store/LocalDB.h"

FolderTransferOwner::FolderTransferOwner(StorageHandler* owner)
    : handler(owner), database(owner->taskConnection()), records(&database) {}

int32_t FolderTransferOwner::syncId() const { return handler->ownerSyncId(); }

bool FolderTransferOwner::quitting() const { return handler->isQuitting(); }

StatusPoster* FolderTransferOwner::controller() { return handler->ownerController(); }

std::string FolderTransferOwner::absPath(const std::string& dbPath) {
    return handler->absPath(dbPath);
}

std::string FolderTransferOwner::tempPath(const FileInfo& row) { return handler->tempPath(row); }

BeneathRoot FolderTransferOwner::localTree() { return handler->localTree(); }

void FolderTransferOwner::postDownloadedBytes(int64_t n) {
    handler->ownerController()->withSyncStatus(
        handler->ownerSyncId(), [n](StatusCounters* s) { s->addDownloadedBytes(n); });
}

void FolderTransferOwner::postUploadedBytes(int64_t n) {
    handler->ownerController()->withSyncStatus(
        handler->ownerSyncId(), [n](StatusCounters* s) { s->addUploadedBytes(n); });
}

bool FolderTransferOwner::startDownload(const FileInfo& row, const BeneathRoot::Folder& parent) {
    return handler->startDownload(row, parent);
}

void FolderTransferOwner::admitTransfers() { handler->admitTransfers(); }

int32_t FolderTransferOwner::retryWaitSeconds() {
    return handler->baseWaitSeconds();
}

void FolderTransferOwner::recordConflictCopy(const std::string& path) {
    handler->recordConflictCopy(path);
}

void FolderTransferOwner::sendUploadsCompletedMessage(const int64_t* ids, int count) {
    handler->announceUploadsCompleted(ids, count);
}
