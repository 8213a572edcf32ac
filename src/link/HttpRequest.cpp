/*
 * Reports a sync status, an alert or an error to the server at a base URL, each as one blocking
 * request with all its data in the query string. The three notifying methods take the same path:
 * openHandle makes a fresh curl handle, the method builds its URL, and perform sends it and
 * releases the handle. The handle is a member between those steps, so one object carries one
 * request at a time.
 */
#include "link/HttpRequest.h"

#include <cstdio>

#include "base/FatalExit.h"
#include "link/Task.h"
#include "link/TransferSettings.h"
#include "platform/Log.h"

HttpRequest::HttpRequest() : cookieFile(transferSettings().cookieFile()), _curl(nullptr) {
    logOut("%p-------HttpRequest::HttpRequest\n", static_cast<void*>(this));
}

// No handle is released here: perform has already done so on both of its ways out.
HttpRequest::~HttpRequest() {
    logOut("%p-------HttpRequest::~HttpRequest\n", static_cast<void*>(this));
}

// Overwrites _curl without releasing it, so it must be null on entry. Each kind of request exits
// with its own code.
void HttpRequest::openHandle(Query query) {
    _curl = newEasyHandle();
    if (_curl == nullptr) {
        switch (query) {
        case Query::Status: fatalExit(13);
        case Query::Alert: fatalExit(14);
        case Query::Error: fatalExit(16);
        }
    }
}

// baseUrl is joined as it stands and must end with its slash. Task 7 with text "ok", not syncing,
// 2 failed gives setSyncStatus?task=7&text=ok&syncing=false&failed=2.
int32_t HttpRequest::internalNotify(const std::string& baseUrl, int32_t syncId,
                                    const std::string& text, bool syncing, int32_t failed,
                                    std::string& reply) {
    openHandle(Query::Status);
    std::string url = baseUrl + "setSyncStatus?task=" + std::to_string(syncId) +
                      "&text=" + urlEscaped(text) + "&syncing=" + (syncing ? "true" : "false") +
                      "&failed=" + std::to_string(failed);
    return perform(Query::Status, url, reply);
}

int32_t HttpRequest::internalNotify1(const std::string& baseUrl, const std::string& text,
                                     const std::string& action, int32_t taskId,
                                     std::string& reply) {
    openHandle(Query::Alert);
    std::string url = baseUrl + "alert?text=" + urlEscaped(text) + "&action=" + urlEscaped(action) +
                      "&taskId=" + std::to_string(taskId);
    return perform(Query::Alert, url, reply);
}

int32_t HttpRequest::throwError(const std::string& baseUrl, const std::string& name,
                                std::string& reply) {
    openHandle(Query::Error);
    std::string url = baseUrl + "handleError?err=" + urlEscaped(name);
    logOut("THROW-ERROR: %s\n", url.c_str());
    return perform(Query::Error, url, reply);
}

// Returns the curl code, so 0 means only that a reply arrived.
int32_t HttpRequest::perform(Query query, const std::string& url, std::string& reply) {
    // The cookie file only switches libcurl's cookie engine on and is read;
    // nothing here writes it.
    curl_easy_setopt(_curl, CURLOPT_COOKIEFILE, cookieFile.c_str());
    curl_easy_setopt(_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, writeToString);
    curl_easy_setopt(_curl, CURLOPT_WRITEDATA, &reply);
    // Keeps libcurl from using signals for its timeouts, which is unsafe with several threads.
    curl_easy_setopt(_curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(_curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(_curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(_curl, CURLOPT_CONNECTTIMEOUT, 10L);
    // Covers the whole transfer, connecting included: 4 seconds spent connecting leave 6 for the
    // reply.
    curl_easy_setopt(_curl, CURLOPT_TIMEOUT, 10L);

    CURLcode rc = curl_easy_perform(_curl);
    if (rc != CURLE_OK) {
        const char* why = curl_easy_strerror(rc);
        switch (query) {
        case Query::Status:
            logOut("HttpRequest::internalNotify:curl_easy_perform() failed: %s\n", why);
            break;
        case Query::Alert:
            logErr("HttpRequest::internalNotify1:curl_easy_perform() failed: %s\n", why);
            break;
        case Query::Error:
            logErr("HttpRequest::throwError:curl_easy_perform() failed: %s\n", why);
            break;
        }
        curl_easy_cleanup(_curl);
        _curl = nullptr;
        return static_cast<int32_t>(rc);
    }
    long status = 0;
    curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error is still a completed transfer: a 400 is logged, yet 0 is returned.
    if (status == 400) {
        logOut("Response <400> thrown.\n");
    }
    curl_easy_cleanup(_curl);
    _curl = nullptr;
    return 0;
}
