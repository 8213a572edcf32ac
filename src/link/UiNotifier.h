#pragma once

#include <cstdint>
#include <string>

class ThreadPool;

// Sends alerts and error reports to the desktop application in the
// background, one at a time and in the order they were posted, on a pool of
// its own with one worker: a poster on any thread never waits for the
// network. There is one process-wide instance (`uiNotifier`); the posting
// functions reach it without being handed one. Delivery is best effort:
// a failed request is logged and dropped.
class UiNotifier {
public:
    explicit UiNotifier(int32_t port);
    UiNotifier(const UiNotifier&) = delete;
    UiNotifier& operator=(const UiNotifier&) = delete;

    static void postAlert(const std::string& text, const std::string& action, int32_t taskId);
    static void postError(const std::string& name);

    static void runAlertTask(UiNotifier* notifier, const std::string& text,
                             const std::string& action, int32_t taskId);
    static void runErrorTask(UiNotifier* notifier, const std::string& name);

    char baseUrl[80];
    ThreadPool* pool;  // never stopped or released
};

// Reports a refused local change by its error number (an index of
// `errorNames`) to the desktop application.
void reportError(int32_t errNo);
