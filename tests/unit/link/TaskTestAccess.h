#pragma once

#include "link/Task.h"

// The tests' one way into a task's transfer state.
struct TaskTestAccess {
    // The easy handle of the request prepare() put on the way.
    static CURL* handle(Task& task) { return task._curl; }
};
