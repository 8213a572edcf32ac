#include "link/FileHandlerApi.h"

#include <cstring>

#include "link/PomeloClient.h"
#include "platform/Log.h"
#include "store/ServerJson.h"

namespace {

json_t* decimal(int64_t v) { return json_string(toDecimalString(v).c_str()); }

// Sends and then releases the message it was given.
void sendOwned(PomeloClient* client, const char* route, json_t* message, FileHandlerApi::ReplyFn completion) {
    client->request_fileHandler(route, message, std::move(completion));
    json_decref(message);
}

}  // namespace

int32_t FileHandlerApi::resultCodeOf(const json_t* reply) {
    return int32Member(reply, "resultCode").value_or(-1);
}

void FileHandlerApi::request(const char* route, json_t* message, ReplyFn completion) {
    _pomeloClient->request_fileHandler(route, message, std::move(completion));
}

json_t* FileHandlerApi::uploadsCompletedMessage(const int64_t* fileIds, int count) {
    json_t* ids = json_array();
    for (int i = 0; i < count; ++i) {
        if (fileIds[i] != 0) json_array_append_new(ids, decimal(fileIds[i]));
    }
    return json_pack("{s:o}", "fileIds", ids);
}

json_t* FileHandlerApi::createDirMessage(const FileInfo& item) {
    return json_pack("{s:s, s:o, s:b}", "dirName", item.fileName.c_str(), "destDir", decimal(item.parentId),
                     "dontNotify", 1);
}

json_t* FileHandlerApi::deleteByIdsMessage(int64_t fileId) {
    return json_pack("{s:[o]}", "fidArr", decimal(fileId));
}

json_t* FileHandlerApi::renameMessage(const FileInfo& item) {
    return json_pack("{s:o, s:s}", "fid", decimal(item.fileId), "newName", item.fileName.c_str());
}

json_t* FileHandlerApi::moveMessage(const FileInfo& item) {
    return json_pack("{s:o, s:o}", "fid", decimal(item.fileId), "destDirId", decimal(item.parentId));
}

void FileHandlerApi::sendUploadsCompletedMessage(const int64_t* fileIds, int count) {
    json_t* message = uploadsCompletedMessage(fileIds, count);
    if (!message) {
        logOut("json_pack didn't return the right value\n");
        return;
    }
    sendOwned(_pomeloClient, kUploadsCompletedRoute, message, [](json_t*) {});
}

void FileHandlerApi::mapCreateDirReply(json_t* reply, const CreateDirFn& completion) {
    if (!reply) {
        completion(-1, -1, FileInfo());
        return;
    }
    int32_t code = resultCodeOf(reply);
    json_t* info = json_object_get(reply, "fileInfo");
    const FileInfo item = json_is_object(info) ? FileInfo(info) : FileInfo();
    int64_t newId = -1;
    if (code == 0 || code == 10004) {
        logOut("%d:the new folder has been synchronized to the server...\n", code);
        code = 0;
        newId = decimalMember(reply, "did").value_or(item.fileId);
        logOut("%d,%lld:the new folder has been synchronized to the server...\n", code, static_cast<long long>(newId));
    }
    completion(code, newId, item);
}

void FileHandlerApi::mapResultReply(const char* route, json_t* reply, const ResultFn& completion) {
    if (!reply) return;
    const int32_t code = resultCodeOf(reply);
    if (code == 0) {
        if (std::strcmp(route, kDeleteByIdsRoute) == 0) {
            logOut("remove, resultCode:%d...\n", code);
        } else if (std::strcmp(route, kRenameRoute) == 0) {
            logOut("the item has been renamed on the server...\n");
        } else if (std::strcmp(route, kMoveRoute) == 0) {
            logOut("the path has been moved on the server...\n");
        }
    }
    completion(code);
}

void FileHandlerApi::createDir(const FileInfo& item, CreateDirFn completion) {
    sendOwned(_pomeloClient, kCreateDirRoute, createDirMessage(item),
              [completion](json_t* reply) { mapCreateDirReply(reply, completion); });
}

void FileHandlerApi::deleteByIds(int64_t fileId, ResultFn completion) {
    sendOwned(_pomeloClient, kDeleteByIdsRoute, deleteByIdsMessage(fileId),
              [completion](json_t* reply) { mapResultReply(kDeleteByIdsRoute, reply, completion); });
}

void FileHandlerApi::rename(const FileInfo& item, ResultFn completion) {
    sendOwned(_pomeloClient, kRenameRoute, renameMessage(item),
              [completion](json_t* reply) { mapResultReply(kRenameRoute, reply, completion); });
}

void FileHandlerApi::move(const FileInfo& item, ResultFn completion) {
    sendOwned(_pomeloClient, kMoveRoute, moveMessage(item),
              [completion](json_t* reply) { mapResultReply(kMoveRoute, reply, completion); });
}
