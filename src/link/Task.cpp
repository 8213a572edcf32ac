#include "link/Task.h"

#include <jansson.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/FatalExit.h"
#include "link/TransferOwner.h"
#include "link/TransferSettings.h"
#include "platform/Log.h"
#include "store/ServerJson.h"

namespace {

// Never destroyed: the task threads may still use them while the process ends.
std::mutex* curlShareMutex = new std::mutex;
std::atomic<CURLSH*> curlShare{nullptr};
// One lock per kind of shared data; guards that data inside libcurl.
std::mutex* shareLocks = new std::mutex[CURL_LOCK_DATA_LAST];

std::atomic<EasyHandleFactory> easyHandleFactory{nullptr};

void lockShare(CURL*, curl_lock_data data, curl_lock_access, void*) {
    shareLocks[data].lock();
}

void unlockShare(CURL*, curl_lock_data data, void*) {
    shareLocks[data].unlock();
}

// Adds the data directory's own authority to the roots libcurl already
// loaded, so that a private deployment is trusted besides the system's roots.
CURLcode addLocalAuthority(CURL*, void* sslCtx, void*) {
    std::string pem = transferSettings().caFile();
    if (pem.empty()) return CURLE_OK;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
    if (store == nullptr || X509_STORE_load_file(store, pem.c_str()) != 1) {
        logOut("can't load the certificate authority %s\n", pem.c_str());
    }
    return CURLE_OK;
}

// The cookie file as the shared jar last took it in: which file, whether it
// was there, and its identity, size and times then.
struct CookieFileStamp {
    std::string path;
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    // False while the file's times are too recent to tell a later rewrite
    // of the same size apart: a file system's clock moves in ticks.
    bool settled = false;
};

// A file changed this long ago or longer would show a new time if it were
// written again (coarse file system clocks tick every second or two).
constexpr time_t kCookieFileSettleSeconds = 2;

// Never destroyed, as the share object: guards the stamp of the cookie file
// the jar was loaded from.
std::mutex* cookieFileMutex = new std::mutex;
CookieFileStamp* cookieFileLoaded = new CookieFileStamp;

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool sameStamp(const CookieFileStamp& stamp, const std::string& path, bool present, const struct stat& st) {
    if (stamp.path != path || stamp.present != present) return false;
    if (!present) return true;
    return stamp.device == st.st_dev && stamp.inode == st.st_ino && stamp.size == st.st_size &&
           sameTime(stamp.modified, st.st_mtim) && sameTime(stamp.changed, st.st_ctim);
}

// Switches the handle's cookie engine on over the shared jar, and reads the
// cookie file into the jar when it is new or changed since the jar last read
// it: libcurl would read and parse it again for every request. The jar keeps
// the cookies between handles, so a request of any folder sends those of the
// file as it was when the last request was set up.
void useCookieFile(CURL* easy, const std::string& path) {
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    struct stat st;
    // The file as libcurl opens it, links followed.
    const bool present = ::stat(path.c_str(), &st) == 0;
    std::lock_guard<std::mutex> lock(*cookieFileMutex);
    CookieFileStamp& loaded = *cookieFileLoaded;
    if (loaded.settled && sameStamp(loaded, path, present, st)) return;
    // Read now, under the lock, so that no request set up after this one
    // finds the old cookies. A handle of its own reads it: the request's
    // handle would read every file it was given again when its transfer
    // starts.
    CURL* reader = curl_easy_init();
    if (reader != nullptr) {
        configureCurlShare(reader);
        curl_easy_setopt(reader, CURLOPT_NOSIGNAL, 1L);
    }
    CURL* through = reader != nullptr ? reader : easy;
    curl_easy_setopt(through, CURLOPT_COOKIEFILE, path.c_str());
    curl_easy_setopt(through, CURLOPT_COOKIELIST, "RELOAD");
    if (reader != nullptr) curl_easy_cleanup(reader);
    loaded.path = path;
    loaded.present = present;
    loaded.settled = true;
    if (present) {
        loaded.device = st.st_dev;
        loaded.inode = st.st_ino;
        loaded.size = st.st_size;
        loaded.modified = st.st_mtim;
        loaded.changed = st.st_ctim;
        const time_t now = std::time(nullptr);
        const time_t latest = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
        loaded.settled = now - latest >= kCookieFileSettleSeconds;
    }
}

bool startsWithNoCase(const std::string& text, size_t at, const char* prefix) {
    size_t n = std::strlen(prefix);
    if (text.size() - at < n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

}  // namespace

int stallCheck(StallState& state, bool quitting, double totalTime, int64_t expected,
               int64_t done, double period, curl_off_t dlTotal, curl_off_t dlNow,
               curl_off_t ulTotal, curl_off_t ulNow) {
    if (quitting) return 1;
    if (done < expected && totalTime - state.lastCheckTime >= period) {
        if (done == state.lastCheckBytes) {
            logOut("long time no new data, quit this task now...\n");
            return 1;
        }
        state.lastCheckTime = totalTime;
        state.lastCheckBytes = done;
        logErr("TOTAL TIME: %f \r\n", totalTime);
        logErr("UP: %lld of %lld  DOWN: %lld of %lld\r\n", static_cast<long long>(ulNow),
               static_cast<long long>(ulTotal), static_cast<long long>(dlNow),
               static_cast<long long>(dlTotal));
    }
    return 0;
}

size_t writeToString(char* data, size_t size, size_t count, void* text) {
    size_t n = size * count;
    static_cast<std::string*>(text)->append(data, n);
    return n;
}

void setEasyHandleFactory(EasyHandleFactory factory) { easyHandleFactory = factory; }

CURL* newEasyHandle() {
    EasyHandleFactory factory = easyHandleFactory;
    return factory ? factory() : curl_easy_init();
}

CURLSH* curlShareHandle() {
    if (curlShare.load() == nullptr) {
        std::lock_guard<std::mutex> lock(*curlShareMutex);
        if (curlShare.load() == nullptr) {
            CURLSH* share = curl_share_init();
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShare);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShare);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
            curlShare.store(share);
        }
    }
    return curlShare.load();
}

void configureCurlShare(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_SHARE, curlShareHandle());
    curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 300L);
}

namespace {

// Masks, in place, the secrets and cookie values of the text from the given
// offset on, as if that part were the whole text.
void maskSecretsFrom(std::string& out, size_t from, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        for (size_t at = out.find(secret, from); at != std::string::npos;
             at = out.find(secret, at + secret.size())) {
            out.replace(at, secret.size(), secret.size(), '*');
        }
    }
    // Cookie values, whatever they are. Most lines of verbose output are
    // told apart by their first letter.
    static constexpr const char kCookie[] = "Cookie:";
    static constexpr const char kSetCookie[] = "Set-Cookie:";
    for (size_t line = from; line < out.size();) {
        size_t end = out.find('\n', line);
        if (end == std::string::npos) end = out.size();
        const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(out[line])));
        const char* name = first == 'c' ? kCookie : first == 's' ? kSetCookie : nullptr;
        const size_t length = first == 'c' ? sizeof kCookie - 1 : sizeof kSetCookie - 1;
        if (name != nullptr && startsWithNoCase(out, line, name)) {
            size_t start = line + length;
            while (start < end && out[start] == ' ') ++start;
            size_t to = end;
            while (to > start && (out[to - 1] == '\r')) --to;
            for (size_t i = start; i < to; ++i) out[i] = '*';
        }
        line = end + 1;
    }
}

}  // namespace

std::string maskSecrets(std::string text, const std::vector<std::string>& secrets) {
    maskSecretsFrom(text, 0, secrets);
    return text;
}

bool isHttpUrl(const std::string& url) {
    return startsWithNoCase(url, 0, "http://") || startsWithNoCase(url, 0, "https://");
}

std::string urlEscaped(const std::string& text) {
    if (text.empty()) return std::string();
    char* out = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    std::string result = out != nullptr ? out : "";
    curl_free(out);
    return result;
}

Task::Task(TransferOwner* taskOwner, CURLM* multi)
    : owner(taskOwner), _mCurl(multi), cookieFile(transferSettings().cookieFile()) {
    secrets.push_back(transferSettings().sessionId());
}

Task::~Task() {
    logOut("deconstruct Task::~Task,_curl:%p, _mCurl:%p\n", static_cast<void*>(_curl),
           static_cast<void*>(_mCurl));
}

void Task::releaseHandle() {
    if (_curl == nullptr) return;
    if (_mCurl != nullptr) curl_multi_remove_handle(_mCurl, _curl);
    curl_easy_cleanup(_curl);
    _curl = nullptr;
}

void Task::setUpRequest(const std::string& requestUrl, int exitCode) {
    releaseHandle();
    _curl = newEasyHandle();
    if (_curl == nullptr) {
        logOut("can't initialize the curl, now exiting...\n");
        fatalExit(exitCode);
    }
    configureCurlShare(_curl);
    useCookieFile(_curl, cookieFile);
    curl_easy_setopt(_curl, CURLOPT_URL, requestUrl.c_str());
    curl_easy_setopt(_curl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(_curl, CURLOPT_PRIVATE, this);
    if (transferSettings().useHttps()) {
        curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(_curl, CURLOPT_SSL_VERIFYHOST, 2L);
    }
    curl_easy_setopt(_curl, CURLOPT_SSL_CTX_FUNCTION, addLocalAuthority);
    curl_easy_setopt(_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(_curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(_curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(_curl, CURLOPT_DEBUGFUNCTION, debugOutput);
    curl_easy_setopt(_curl, CURLOPT_DEBUGDATA, this);
}

void Task::attachRequest() {
    if (_mCurl == nullptr) return;
    if (holding) {
        heldRequest = true;
        return;
    }
    curl_multi_add_handle(_mCurl, _curl);
}

void Task::release() {
    holding = false;
    if (heldRequest && _mCurl != nullptr && _curl != nullptr) curl_multi_add_handle(_mCurl, _curl);
    heldRequest = false;
}

void Task::keepReplySecrets(const json_t* parsed) {
    if (parsed == nullptr) return;
    if (const char* token = json_string_value(json_object_get(parsed, "uploadToken"))) {
        secrets.push_back(token);
    }
    if (const char* link = json_string_value(json_object_get(parsed, "url"))) {
        const char* query = std::strchr(link, '?');
        if (query != nullptr && query[1] != '\0') secrets.push_back(query + 1);
    }
}

bool Task::complete(TransferQueue* queue, int32_t curlResult) {
    curlCode = curlResult;
    return finish(queue);
}

void Task::runBlocking() {
    if (!prepare(nullptr)) return;
    complete(nullptr, curl_easy_perform(_curl));
}

void Task::watchForStalls(TransferDirection direction) {
    watched = direction;
    stall = StallState();
    curl_easy_setopt(_curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(_curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(_curl, CURLOPT_XFERINFODATA, this);
}

int Task::onProgress(void* task, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                     curl_off_t ulNow) {
    auto* self = static_cast<Task*>(task);
    double totalTime = 0.0;
    if (curl_easy_getinfo(self->_curl, CURLINFO_TOTAL_TIME, &totalTime) != CURLE_OK) totalTime = 0.0;
    const bool up = self->watched == TransferDirection::Upload;
    return stallCheck(self->stall, self->owner->quitting(), totalTime, up ? ulTotal : dlTotal,
                      up ? ulNow : dlNow, self->stallPeriod, dlTotal, dlNow, ulTotal, ulNow);
}

// libcurl's verbose output, with the secrets masked. Bodies are never shown:
// a form carries the session id.
int Task::debugOutput(CURL*, curl_infotype kind, char* data, size_t size, void* task) {
    const char* mark = nullptr;
    switch (kind) {
    case CURLINFO_TEXT: mark = "* "; break;
    case CURLINFO_HEADER_IN: mark = "< "; break;
    case CURLINFO_HEADER_OUT: mark = "> "; break;
    default: return 0;
    }
    // Masked where it is built, after its mark.
    std::string line;
    line.reserve(size + 3);
    line.append(mark, 2).append(data, size);
    maskSecretsFrom(line, 2, static_cast<Task*>(task)->secrets);
    // One line, ended by a newline when libcurl gave none; the text may hold
    // a NUL, where the line as a C string ends.
    const bool newline = size != 0 && line.back() != '\n';
    const size_t nul = line.find('\0', 2);
    if (nul != std::string::npos) line.resize(nul);
    if (newline) line += '\n';
    logErrText(line.data(), line.size());
    return 0;
}
