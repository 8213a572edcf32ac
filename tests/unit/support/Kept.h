#pragma once

#include <vector>

// The engine never releases some of its objects (its controllers live as long
// as the process); the tests keep theirs reachable the same way, one list per
// type, so that the leak checker does not count them.
template <typename T>
T* keptForProcess(T* object) {
    static auto* list = new std::vector<T*>;
    list->push_back(object);
    return object;
}
