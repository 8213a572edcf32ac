// The marker file reader, on the bytes of a real file: it takes a marker
// exactly when the file's first 1024 bytes are JSON, and a marker written
// from what it read reads back the same.

#include <fcntl.h>
#include <jansson.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "FuzzSupport.h"
#include "base/Settings.h"
#include "store/SyncFolderMarker.h"

namespace {

// Made once per process by LLVMFuzzerInitialize; each input rewrites the one marker file in it.
std::string folder;

std::string markerPath() {
    return folder + "/" + markerFileName;
}

void removeFolder() {
    unlink(markerPath().c_str());
    rmdir(folder.c_str());
}

void writeMarker(const std::string& content) {
    // O_TRUNC keeps the tail of a longer earlier input from staying behind a shorter one.
    const int fd = open(markerPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/halvo-fuzz-marker-XXXXXX";
    // mkdtemp writes the name it chose over the six X's, so pattern holds the real path
    // afterwards.
    FUZZ_CHECK(mkdtemp(&pattern[0]) != nullptr);
    folder = pattern;
    markerFileName = ".halvo_marker";
    atexit(removeFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string content = fuzz::bytes(data, size);
    writeMarker(content);
    SyncFolderMarker marker;
    const bool read = readHiddenFile(folder, marker);

    // The same limit as the reader's: of 1500 bytes, both sides parse the first 1024 alone.
    const std::string head = content.substr(0, 1024);
    json_error_t error;
    json_t* parsed = json_loadb(head.data(), head.size(), JSON_DECODE_ANY, &error);
    FUZZ_CHECK(read == (parsed != nullptr));
    json_decref(parsed);
    if (!read) return 0;

    // An absent unique id is written as an empty string, which is why the last check treats the
    // two as equal.
    const std::string again = markerText(marker.id, marker.root, marker.uSyncId.value_or(""));
    // A text past 1024 bytes would be cut on reading and could not come back.
    if (again.empty() || again.size() > 1024) return 0;
    writeMarker(again);
    SyncFolderMarker back;
    FUZZ_CHECK(readHiddenFile(folder, back));
    FUZZ_CHECK(back.id == marker.id && back.root == marker.root);
    FUZZ_CHECK(back.uSyncId.value_or("") == marker.uSyncId.value_or(""));
    return 0;
}
