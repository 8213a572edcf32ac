#pragma once

#include "link/Task.h"

// The tests' one way into a task's transfer state.
struct TaskTestAccess {
    // The easy handle of the request prepare() put on the way.
    static CURL* handle(Task& task) { return task._curl; }
    // What libcurl's verbose output of the task logs for one piece of text.
    static int verbose(Task& task, curl_infotype kind, const std::string& text) {
        return Task::debugOutput(nullptr, kind, const_cast<char*>(text.data()), text.size(), &task);
    }
};
