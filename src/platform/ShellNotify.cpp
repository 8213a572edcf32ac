/*
 * Stands in for a desktop shell's change notices: each one is logged and appended to a bounded
 * record in memory. Both notifyPath and notifyExplorer_1 end in shellNotify or shellRefreshAll,
 * which build a ShellNotice and pass it to keep(). One mutex guards the record, so notices may
 * come from different threads while another reads or clears it.
 */
#include "platform/ShellNotify.h"

#include <curl/curl.h>

#include <deque>
#include <mutex>

#include "platform/Log.h"

namespace {

constexpr size_t kKeptNotices = 256;

struct NoticeRecord {
    std::mutex mutex;  // guards notices
    std::deque<ShellNotice> notices;
};

// Never destroyed, so no static destructor runs under the engine's threads.
NoticeRecord& record() {
    static NoticeRecord* r = new NoticeRecord;
    return *r;
}

void keep(ShellNotice n) {
    NoticeRecord& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Makes room before adding, so the record never exceeds kKeptNotices: the 257th notice pushes
    // out the first.
    if (r.notices.size() == kKeptNotices) r.notices.pop_front();
    r.notices.push_back(std::move(n));
}

}  // namespace

void shellNotify(int32_t eventId, int32_t flags, const std::string& path) {
    logOut("shell notice 0x%x, %d: %s\n", static_cast<unsigned>(eventId), flags, path.c_str());
    ShellNotice n;
    n.eventId = eventId;
    n.flags = flags;
    n.path = path;
    keep(std::move(n));
}

void shellRefreshAll() {
    logOut("shell refresh of every window\n");
    ShellNotice n;
    n.refreshAll = true;
    keep(std::move(n));
}

std::vector<ShellNotice> recentShellNotices() {
    NoticeRecord& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Returns a copy made under the lock, so the caller can walk it while new notices arrive.
    return std::vector<ShellNotice>(r.notices.begin(), r.notices.end());
}

void clearShellNotices() {
    NoticeRecord& r = record();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.notices.clear();
}

void notifyPath(const std::string& path, bool isFolder) {
    shellNotify(isFolder ? kShellUpdateDir : kShellUpdateItem, kShellPathFlag, path);
}

void notifyExplorer_1(const std::string& encodedPath, int32_t eventId, int64_t number) {
    logOut("notifyExplorer_1:%s, %d, %lld\n", encodedPath.c_str(), eventId,
           static_cast<long long>(number));
    if (encodedPath.empty()) {
        shellRefreshAll();
        return;
    }
    CURL* curl = curl_easy_init();
    if (!curl) return;
    int length = 0;
    char* decoded = curl_easy_unescape(curl, encodedPath.data(),
                                       static_cast<int>(encodedPath.size()), &length);
    if (decoded) {
        // Built from the decoded length, not up to a terminator, so a %00 in the path doesn't cut
        // it short.
        shellNotify(eventId, kShellIdListFlag, std::string(decoded, static_cast<size_t>(length)));
        curl_free(decoded);
    }
    curl_easy_cleanup(curl);
}
