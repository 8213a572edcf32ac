#pragma once

#include <cstdint>
#include <string>

#include <curl/curl.h>

// One notification to the desktop application's local endpoint: a plain GET
// to 127.0.0.1 whose query carries the message. Every text value is
// percent-escaped on its UTF-8 bytes and the query is built whole, however
// long the text. The reply body is collected for the caller but never
// interpreted, and any HTTP status counts as delivered.
//
// An object lives for one notification on the sending thread's stack; each
// query creates and cleans up its own easy handle, so nothing but the cookie
// file is shared between threads that notify at the same time.
class HttpRequest {
public:
    HttpRequest();
    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // Each returns 0 when the request was carried out, else libcurl's code.
    int32_t internalNotify(const std::string& baseUrl, int32_t syncId, const std::string& text,
                           bool syncing, int32_t failed, std::string& reply);
    int32_t internalNotify1(const std::string& baseUrl, const std::string& text,
                            const std::string& action, int32_t taskId, std::string& reply);
    int32_t throwError(const std::string& baseUrl, const std::string& name, std::string& reply);

private:
    enum class Query { Status, Alert, Error };

    void openHandle(Query query);
    int32_t perform(Query query, const std::string& url, std::string& reply);

    std::string cookieFile;
    CURL* _curl;
};
