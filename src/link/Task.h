#pragma once

#include <curl/curl.h>
#include <jansson.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "link/TransferSettings.h"

class TransferOwner;
class TransferQueue;

// Transfer time between two stall checks, in seconds.
constexpr double kStallCheckPeriod = 45.0;

// A body request (a download body, an upload POST) also ends when no byte
// has moved for this many seconds, also before any reply header came, when
// the stall check cannot tell yet.
constexpr long kSilenceLimit = 90;

// What the stall check remembers between two calls.
struct StallState {
    double lastCheckTime = 0.0;
    int64_t lastCheckBytes = -1;
};

// The stall check of a file body: 1 aborts the transfer. expected and done
// are the counts of the transfer's direction; the four counts are only
// reported. A transfer of unknown size (expected 0) is never aborted, and
// since the first check only records, a stalled transfer ends between one
// and two periods after its data stopped.
int stallCheck(StallState& state, bool quitting, double totalTime, int64_t expected,
               int64_t done, double period, curl_off_t dlTotal, curl_off_t dlNow,
               curl_off_t ulTotal, curl_off_t ulNow);

// libcurl write callback that appends the body to the std::string given as
// CURLOPT_WRITEDATA.
size_t writeToString(char* data, size_t size, size_t count, void* text);

// Where every easy handle of the transfers and of the local endpoint's
// notifications comes from. A test may stand in for curl_easy_init, process
// wide, to reach the paths where libcurl gives no handle; null restores it.
using EasyHandleFactory = CURL* (*)();
void setEasyHandleFactory(EasyHandleFactory factory);
CURL* newEasyHandle();

// Attaches the process-wide share object (DNS cache and cookies of every
// folder), creating it on first use.
void configureCurlShare(CURL* easy);
CURLSH* curlShareHandle();

// Every secret of the text (each occurrence of one of the given texts, and
// the value of a Cookie or Set-Cookie header line) shown as '*'.
std::string maskSecrets(std::string text, const std::vector<std::string>& secrets);

// What a task is, for the queue: a batch-token request comes and goes in a
// phase of its own, an upload's server id goes into the completion message,
// and a row's failed attempts are counted per direction.
enum class TaskType : int32_t { BatchToken = 1, Download = 2, Upload = 3 };

// One libcurl transfer: a download, an upload or a batch-token request. A
// TransferQueue drives it request by request: prepare() puts the request on
// the multi handle, and when libcurl reports it done, complete() takes the
// result and says whether another request follows. Deleting the task is its
// finalisation (the subclass destructor records the result). The transfer
// state is the subclasses' own; the queue sees only these methods, tests
// reach inside through TaskTestAccess.
class Task {
public:
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    virtual ~Task();

    virtual int64_t getId() = 0;
    virtual void run() = 0;
    virtual bool getBatchKey(int64_t& key) = 0;
    virtual TaskType type() = 0;
    virtual bool prepare(TransferQueue* queue) = 0;
    // Takes libcurl's result of the request that prepare() started and
    // evaluates it: true when the task is done, false when prepare() is to
    // put its next request on the way.
    bool complete(TransferQueue* queue, int32_t curlResult);

    // Shorter stall periods for tests; the shipped value is kStallCheckPeriod.
    void setStallPeriod(double seconds) { stallPeriod = seconds; }
    // A shorter silence limit for tests; the shipped value is kSilenceLimit.
    void setSilenceLimit(long seconds) { silenceLimit = seconds; }
    int32_t resultCode() const { return _resultCode; }
    // Whether the task was ever prepared: only a transfer that was tried
    // can have failed.
    bool attempted() const { return wasPrepared; }
    // While held, a request that prepare() sets up stays off the multi
    // handle, so nothing of it goes out; release puts it on.
    void hold() { holding = true; }
    void release();

protected:
    Task(TransferOwner* owner, CURLM* multi);

    // Evaluates curlCode and the reply of the request just done; the
    // result of complete().
    virtual bool finish(TransferQueue* queue) = 0;

    // Steps shared by every request: a fresh easy handle (the process ends
    // with exitCode when none can be made), share object, cookie file, URL,
    // connect time-out, private pointer, TLS checks, no signals, http(s)
    // only, and the masking debug output.
    void setUpRequest(const std::string& requestUrl, int exitCode);
    // Adds the handle to the multi handle when there is one.
    void attachRequest();
    // Removes the handle from the multi handle and cleans it up.
    void releaseHandle();
    // The blocking run of a download or upload outside any queue.
    void runBlocking();
    // Puts the body of the request being set up under the stall check, over
    // the bytes of the given direction. Every request so watched starts a
    // transfer time of its own.
    void watchForStalls(TransferDirection direction);
    // Takes the secrets a reply carries (its tokens, the signature of its
    // URL) before any of it is logged; the reply as parsed, or null.
    void keepReplySecrets(const json_t* reply);
    // A log-safe copy of the text.
    std::string masked(std::string text) const { return maskSecrets(std::move(text), secrets); }

    TransferOwner* owner = nullptr;
    // The folder's multi handle; null for a blocking run.
    CURLM* _mCurl = nullptr;
    // The easy handle of the request under way.
    CURL* _curl = nullptr;
    // 2 once the first request (the URL, the pre-upload) went through and
    // the body follows.
    int32_t step = 1;
    std::string url;
    std::string response;
    int32_t curlCode = 0;
    long httpCode = 0;
    std::string cookieFile;
    int32_t _resultCode = -1;

    // Texts that never reach a log line or verbose output in the clear.
    std::vector<std::string> secrets;

    double stallPeriod = kStallCheckPeriod;
    long silenceLimit = kSilenceLimit;
    bool wasPrepared = false;

private:
    friend struct TaskTestAccess;

    bool holding = false;
    bool heldRequest = false;  // set up while held, not yet on the multi handle

    static int debugOutput(CURL* handle, curl_infotype kind, char* data, size_t size, void* task);
    static int onProgress(void* task, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                          curl_off_t ulNow);

    // The stall check of the watched body and the direction it counts.
    StallState stall;
    TransferDirection watched = TransferDirection::Download;
};

// True for an absolute http or https URL, the only schemes a transfer follows.
bool isHttpUrl(const std::string& url);

// The text percent-escaped on its bytes for a URL's query.
std::string urlEscaped(const std::string& text);
