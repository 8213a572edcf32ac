#include "base/NameRules.h"

#include <cstdio>

#include "base/Log.h"
#include "base/SyncSettings.h"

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
