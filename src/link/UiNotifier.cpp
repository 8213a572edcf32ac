/*
 * Passes alerts and error names to the desktop application over local HTTP. The static post
 * functions find the process-wide notifier and queue a job on its pool; the worker then runs the
 * matching task function, which sends the request and logs the reply. A message posted before the
 * notifier exists is logged and dropped.
 */
#include "link/UiNotifier.h"

#include <cstdio>

#include "base/Settings.h"
#include "base/ThreadPool.h"
#include "link/HttpRequest.h"
#include "platform/Log.h"

// A single worker keeps the requests in posting order; a second one could overtake the first.
UiNotifier::UiNotifier(int32_t port) : baseUrl{}, pool(new ThreadPool(1)) {
    std::snprintf(baseUrl, sizeof baseUrl, "http://127.0.0.1:%d/", port);
}

void UiNotifier::postAlert(const std::string& text, const std::string& action, int32_t taskId) {
    UiNotifier* notifier = uiNotifier;
    if (notifier == nullptr) {
        logErr("alert dropped, no notifier yet: %s\n", text.c_str());
        return;
    }
    // The strings are captured by copy, because the caller's may be gone when the worker runs.
    notifier->pool->enqueue(
        [notifier, text, action, taskId] { runAlertTask(notifier, text, action, taskId); });
}

void UiNotifier::postError(const std::string& name) {
    UiNotifier* notifier = uiNotifier;
    if (notifier == nullptr) {
        logErr("error report dropped, no notifier yet: %s\n", name.c_str());
        return;
    }
    notifier->pool->enqueue([notifier, name] { runErrorTask(notifier, name); });
}

void UiNotifier::runAlertTask(UiNotifier* notifier, const std::string& text,
                              const std::string& action, int32_t taskId) {
    HttpRequest request;
    std::string reply;
    request.internalNotify1(std::string(notifier->baseUrl), text, action, taskId, reply);
    logOut("strResp:%s\n", reply.c_str());
}

void UiNotifier::runErrorTask(UiNotifier* notifier, const std::string& name) {
    HttpRequest request;
    std::string reply;
    request.throwError(std::string(notifier->baseUrl), name, reply);
    logOut("strResp:%s\n", reply.c_str());
}

// Only 0 to 4 are looked up in errorNames; other numbers are logged and go no further.
void reportError(int32_t errNo) {
    logOut("errNo:%d\n", errNo);
    if (errNo < 0 || errNo >= 5) {
        return;
    }
    UiNotifier::postError(errorNames[errNo]);
}
