#include "base/NameRules.h"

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
