// The remote change fetch. When the task queue is idle the task thread asks
// the server what changed below the sync folder since its cursor and blocks
// until the fetch has ended; every fetch ends with exactly one call of its
// completion (or with the end of the process when the server refuses us
// for good). A cheap modification-time test of the root spares the change
// query while nothing changed, except that the full query runs at least
// every kFullFetchSeconds. Pages are applied item by item inside one
// exclusive transaction each; further pages are asked for from the
// controller's worker pool. The cursor moves only when a fetch of the whole
// sync folder ran to its last page.
//
// Everything touched here is used only while the task thread waits for the
// completion, so none of it takes a lock.

#include <jansson.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/FatalExit.h"
#include "base/NameRules.h"
#include "base/Settings.h"
#include "base/ThreadPool.h"
#include "engine/RemoteReplies.h"
#include "engine/StorageHandler.h"
#include "engine/SyncController.h"
#include "link/UiNotifier.h"
#include "platform/Log.h"
#include "store/AccountDB.h"

namespace {

constexpr int64_t kFullFetchSeconds = 1780;
constexpr size_t kPageSize = 1000;
constexpr const char* kModifyTimeRoute = "kelDepot.fileExHandler.getRedisFileModifyTime";
constexpr const char* kTouchedItemsRoute = "kelDepot.fileHandler.getAllTouchedItemsByFolder";
constexpr const char* kRefusedLine = "无法获取同步信息，同步进程将会退出。\n";

const char* fetchingText() {
    return languageType == 0 ? "正在与服务器同步文件信息..." : "Fetching updates from the cloud...";
}

}  // namespace

void StorageHandler::checkRemote(int64_t folderId, DoneFn done) {
    if (_syncType == 1 || _syncType == 3) {
        done(false);
        return;
    }
    const int64_t sinceFull = nowSeconds() - lastFullFetchTime;
    if (sinceFull > kFullFetchSeconds) serverSequence = -1;

    if (folderId == -1 && serverSequence >= 0) {
        logOut("****************kelDepot.fileExHandler.getRedisFileModifyTime*******************\n");
        json_t* message =
            json_pack("{s:[s]}", "fileIds", toDecimalString(rootInfo.fileId).c_str());
        RequestHold hold = holdForRequest();
        fileApi->request(kModifyTimeRoute, message, [this, hold, done](json_t* reply) {
            onGetRedisFileModifyTimeReply(reply, -1, done);
        });
        json_decref(message);
        return;
    }
    getAllTouchedItemsByFolder(folderId, "/0/", done);
}

void StorageHandler::onGetRedisFileModifyTimeReply(json_t* reply, int64_t /*folderId*/,
                                                   const DoneFn& done) {
    logOut("I AM HERE...\n");
    if (quitting || !reply) {
        done(false);
        return;
    }
    const ModifyTimeReply r = decodeModifyTimeReply(reply);
    if (r.resultCode != 0) {
        logOut("resultCode:%d...\n", r.resultCode);
        if (r.resultCode == 1) {
            logOut("%s", kRefusedLine);
            fatalExit(99);
        }
    }
    if (!r.haveTimes) {
        done(false);
        return;
    }
    logOut("-------------arraySize:%zu-------------\n", r.timeCount);
    if (r.firstText) {
        logOut("strMTime:%s\n", r.firstText->c_str());
        if (r.newestMs && serverSequence < *r.newestMs) {
            controller->showSyncText(syncId, fetchingText());
            getAllTouchedItemsByFolder(-1, "/0/", done);
            return;
        }
    }
    logOut("%lld:THERE no UPDATE ON the server\n", static_cast<long long>(serverSequence));
    done(true);
}

void StorageHandler::getAllTouchedItemsByFolder(int64_t folderId, const std::string& lastPath,
                                                DoneFn done) {
    if (quitting) {
        done(false);
        return;
    }
    // A database made anew knows nothing the stored cursor stands for.
    if (serverSequence == -1)
        serverSequence = fetchFromStart ? 0 : controller->_accountDB->getLastSyncTime(syncId);

    json_t* excluded = json_array();
    for (int64_t id : excludeIds) json_array_append_new(excluded, json_string(toDecimalString(id).c_str()));
    json_t* message = json_object();
    json_object_set_new(message, "sequence",
                        json_string(folderId == -1 ? toDecimalString(serverSequence).c_str() : "-1"));
    json_object_set_new(message, "folderId",
                        json_string(toDecimalString(folderId == -1 ? rootInfo.fileId : folderId).c_str()));
    json_object_set_new(message, "exIds", excluded);
    json_object_set_new(message, "lastPath", json_stringn(lastPath.data(), lastPath.size()));

    logOut("****************kelDepot.fileHandler.getAllTouchedItemsByFolder*******************\n");
    RequestHold hold = holdForRequest();
    fileApi->request(kTouchedItemsRoute, message, [this, hold, folderId, lastPath, done](json_t* reply) {
        onGetAllTouchedItemsByFolderReply(reply, folderId, done, lastPath);
    });
    json_decref(message);
}

void StorageHandler::onGetAllTouchedItemsByFolderReply(json_t* reply, int64_t folderId,
                                                       const DoneFn& done,
                                                       const std::string& sentLastPath) {
    logOut("I AM HERE...\n");
    if (quitting || !reply) {
        done(false);
        return;
    }
    const bool wholeFolder = folderId == -1;
    const ChangePageReply r = decodeChangePage(reply);
    const int32_t code = r.resultCode;
    if (code != 0) {
        logOut("resultCode:%d...\n", code);
        if (code == 1) {
            logOut("%s", kRefusedLine);
            fatalExit(98);
        }
        if (wholeFolder && code == 12) {
            const std::string text =
                languageType > 0
                    ? "Your sync-folder '" + rootInfo.fileName +
                          "' has been recalled by the owner,and you are not allowed to synchronize "
                          "this folder any more.Please contact the owner."
                    : "您的同步文件夹 '" + rootInfo.fileName + "' 其权限已被拥有者收回，请联系文件夹的拥有者。";
            UiNotifier::postAlert(text, "delete", syncId);
        } else if (wholeFolder && code == 404) {
            const std::string text =
                languageType > 0 ? "Your sync-folder '" + rootInfo.fileName + "' has been deleted on the cloud."
                                 : "您的同步文件夹 '" + rootInfo.fileName + "' 已经在远程被删除。";
            UiNotifier::postAlert(text, "delete", syncId);
        }
        done(false);
        return;
    }

    if (r.rootActions) {
        if (r.interval) interval = *r.interval;
        if (wholeFolder) {
            const int32_t newRights = *r.rootActions;
            logOut("Root-Action=======================%d\n", newRights);
            if (newRights != rootInfo.actions) {
                logOut("1:RootAction changed, we need to refresh something\n");
                const int32_t oldRights = rootInfo.actions;
                rootInfo.actions = newRights;
                controller->_accountDB->updateSyncFolder(syncId, rootInfo.fileId, rootInfo, false);
                if (serverSequence > 0) {
                    logOut("2:RootAction changed, we need to refresh something\n");
                    itemsInNeed.insert(rootInfo.fileId);
                    if (gainedWritingRights(oldRights, newRights)) {
                        logOut("WE NEED TO re-PARSE THE SYNC-FOLDER");
                        needReparse = true;
                    }
                }
            }
        }
    }

    if (!r.fileArr) {
        done(false);
        return;
    }
    const size_t n = json_array_size(r.fileArr);
    logOut("-------------arraySize:%zu-------------\n", n);
    if (n != 0) controller->showSyncText(syncId, fetchingText());

    PageItems page = readPageItems(r.fileArr);
    std::vector<FileInfo>& items = page.items;
    const std::string nextLastPath = page.lastPath;
    const bool haveSequence = r.sequence.has_value();
    const int64_t newSequence = r.sequence.value_or(-1);
    if (n == kPageSize && nextLastPath == sentLastPath) {
        // The same page again: asking for the next one would ask the same
        // question for ever. The cursor stays; the next cycle starts over.
        logOut("the server sent the page after %s again, the fetch ends here\n",
               printableName(sentLastPath).c_str());
        done(false);
        return;
    }

    // The markers of the folders the page makes name rows of the page: they
    // go to the disk once it is committed, never before, and before
    // anything goes on. A stop in between leaves the folders without one,
    // which the next scan writes as it finds their rows by their paths.
    LocalDB::HeldMarkers markers;
    pageMarkers = &markers;
    pageMarkersThread = std::this_thread::get_id();
    taskDB->beginT();
    const bool completed = applyRemotePage(items, folderId != -1);
    // The page is committed before the task thread may go on.
    endT(taskDB);
    pageMarkersThread = std::thread::id();
    pageMarkers = nullptr;
    taskDB->heldMarkersWrite(markers)();
    clearRenameJournal();
    if (!completed) {
        done(false);
        return;
    }
    logOut("-------------over----------------\n");

    if (n == kPageSize) {
        RequestHold hold = holdForRequest();
        controller->_taskPool->enqueue([this, hold, folderId, nextLastPath, done]() {
            getAllTouchedItemsByFolder(folderId, nextLastPath, done);
        });
        return;
    }

    if (wholeFolder && haveSequence) {
        AccountDB* account = controller->_accountDB;
        serverSequence = newSequence;
        lastFullFetchTime = nowSeconds();
        account->setLastSyncTime(syncId, serverSequence);
        if (firstSyncTime == -1) {
            firstSyncTime = serverSequence;
            account->setFirstSyncTime(syncId, firstSyncTime);
        }
        const int64_t parsedAt = nowSeconds();
        lastParseTime = parsedAt;
        account->setLastParseTime(syncId, parsedAt);
    }
    if (wholeFolder) fetchFromStart = false;
    done(true);
}

bool StorageHandler::applyRemotePage(std::vector<FileInfo>& items, bool inMiddle) {
    keptAsWork.clear();
    // Enough for the folders one page fills, without holding descriptors by
    // the thousand.
    pageFolders.emplace(localTree(), 128);
    struct PageEnd {
        StorageHandler* self;
        ~PageEnd() { self->pageFolders.reset(); }
    } pageEnd{this};
    workDone.fetch_add(items.size());
    // Items whose folder comes later in the page are tried again after the
    // rest of it.
    std::vector<FileInfo> heldBack;
    // An item held back is left as the page had it: the lookup that finds
    // its folder unknown comes before any change to it.
    for (FileInfo& item : items) {
        if (quitting) return false;
        applyRemoteItem(item, inMiddle);
        if (unknownBelowFolder != -1) heldBack.push_back(std::move(item));
    }
    std::vector<int64_t> stillUnknown;
    bool progress = true;
    while (!heldBack.empty() && progress) {
        progress = false;
        stillUnknown.clear();
        std::vector<FileInfo> again;
        for (FileInfo& item : heldBack) {
            if (quitting) return false;
            applyRemoteItem(item, inMiddle);
            if (unknownBelowFolder != -1) {
                stillUnknown.push_back(unknownBelowFolder);
                again.push_back(std::move(item));
            } else {
                progress = true;
            }
        }
        heldBack.swap(again);
    }
    // What is still missing is fetched whole from the nearest folder we know.
    for (int64_t folder : stillUnknown) {
        logOut("itemsInNeed---%lld\n", static_cast<long long>(folder));
        itemsInNeed.insert(folder);
    }
    unknownBelowFolder = -1;
    return true;
}
