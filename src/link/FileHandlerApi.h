#pragma once

// The typed requests of the server's file routes over the process's one
// Pomelo session. Each operation builds its message, hands it to the session
// and returns at once; the reply is turned into a typed call of the caller's
// completion on the library's thread (or, for a refused createDir, on the
// caller's thread before the operation returns).

#include <jansson.h>

#include <cstdint>
#include <functional>

#include "store/FileInfo.h"

class PomeloClient;

class FileHandlerApi {
public:
    using ReplyFn = std::function<void(json_t*)>;
    using CreateDirFn = std::function<void(int32_t resultCode, int64_t newId, const FileInfo& item)>;
    using ResultFn = std::function<void(int32_t resultCode)>;

    static constexpr const char* kUploadsCompletedRoute = "kelDepot.fileHandler.sendUploadsCompletedMessage";
    static constexpr const char* kCreateDirRoute = "kelDepot.fileHandler.createDir";
    static constexpr const char* kDeleteByIdsRoute = "kelDepot.fileHandler.deleteByIds";
    static constexpr const char* kRenameRoute = "kelDepot.fileHandler.rename";
    static constexpr const char* kMoveRoute = "kelDepot.fileHandler.move";

    explicit FileHandlerApi(PomeloClient* client) : _pomeloClient(client) {}

    PomeloClient* client() const { return _pomeloClient; }

    // For messages other layers build; the reply arrives as the session delivers it.
    void request(const char* route, json_t* message, ReplyFn completion);

    // Ids equal to 0 are left out; the reply is dropped.
    void sendUploadsCompletedMessage(const int64_t* fileIds, int count);
    void createDir(const FileInfo& item, CreateDirFn completion);
    // A request that cannot be sent never reaches these completions: the
    // waiting caller runs into its own time-out.
    void deleteByIds(int64_t fileId, ResultFn completion);
    void rename(const FileInfo& item, ResultFn completion);
    void move(const FileInfo& item, ResultFn completion);

    // The reply's integer "resultCode"; -1 when there is none within 32 bits.
    static int32_t resultCodeOf(const json_t* reply);

    // The reply mappings, on their own so they can be checked without a server.
    static void mapCreateDirReply(json_t* reply, const CreateDirFn& completion);
    static void mapResultReply(const char* route, json_t* reply, const ResultFn& completion);

    // The request messages, built exactly as the routes expect them.
    static json_t* uploadsCompletedMessage(const int64_t* fileIds, int count);
    static json_t* createDirMessage(const FileInfo& item);
    static json_t* deleteByIdsMessage(int64_t fileId);
    static json_t* renameMessage(const FileInfo& item);
    static json_t* moveMessage(const FileInfo& item);

private:
    PomeloClient* _pomeloClient;
};
