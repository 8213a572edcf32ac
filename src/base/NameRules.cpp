#include "base/NameRules.h"

#include <openssl/evp.h>

#include <cstdio>

#include "base/SyncSettings.h"
#include "platform/Log.h"

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isRevitFile(const std::string& name) {
    static const char* const suffixes[] = {".rvt", ".rte", ".rfa", ".rft", ".slog"};
    for (const char* s : suffixes)
        if (endsWith(name, s)) return true;
    return false;
}

bool isRuledOut(const std::string& name) {
    auto settings = currentSyncSettings();
    for (const std::string& ext : settings->extRuledOut) {
        if (endsWith(name, "." + ext)) {
            logOut("this is a filed ruled out, we ignore it here...\n");
            return true;
        }
    }
    return name.size() >= 2 && name.compare(0, 2, "~$") == 0;
}

std::string printableName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string partialFileName(const std::string& name, int32_t version) {
    constexpr size_t kMaxName = 255;
    const std::string ending = ".v" + std::to_string(version) + kPartialFileSuffix;
    if (name.size() + ending.size() <= kMaxName) return name + ending;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    EVP_Digest(name.data(), name.size(), md, &mdLen, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string mark = "~";
    for (int i = 0; i < 4; ++i) {
        mark += hex[md[i] >> 4];
        mark += hex[md[i] & 0xF];
    }
    size_t keep = kMaxName - ending.size() - mark.size();
    // Never half a character: continuation bytes are 10xxxxxx.
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep) + mark + ending;
}

std::string partialFilePath(const std::string& path, int32_t version) {
    const size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + partialFileName(path.substr(slash + 1), version);
}
