/*
 * Hands the cases to the script through a temporary file on its stdin and collects its stdout; the
 * caller owns the returned reference and must release it.
 */
#pragma once

#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

// Runs tests/unit/pomelo/reference_codec.js (pomelo-protocol under node) on a
// JSON array of cases and returns its parsed JSON answer, or null.
inline json_t* runReferenceCodec(const char* mode, json_t* cases) {
    char* text = json_dumps(cases, JSON_COMPACT);
    std::string path = (std::filesystem::temp_directory_path() / "halvo-codec-XXXXXX").string();
    char* tmpl = &path[0];
    // mkstemp fills in the X's in place, so tmpl, which points into path, names the real file from
    // here on.
    const int fd = mkstemp(tmpl);
    if (fd < 0) {
        free(text);
        return nullptr;
    }
    const size_t len = strlen(text);
    const bool written = write(fd, text, len) == static_cast<ssize_t>(len);
    close(fd);
    free(text);
    json_t* result = nullptr;
    if (written) {
        const std::string cmd = std::string("cd '") + HALVO_SOURCE_DIR + "' && node tests/unit/pomelo/reference_codec.js " +
                                mode + " < '" + tmpl + "'";
        FILE* p = popen(cmd.c_str(), "r");
        if (p) {
            std::string out;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            // Output counts only after a zero exit status, so what a failing script printed is
            // never parsed.
            if (pclose(p) == 0) {
                json_error_t err;
                result = json_loads(out.c_str(), 0, &err);
            }
        }
    }
    unlink(tmpl);
    return result;
}
