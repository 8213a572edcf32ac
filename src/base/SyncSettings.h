#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The synchronisation settings from the account database. Each load builds a
// new set of values and publishes it whole; a reader takes one snapshot and
// uses it for the whole of one decision, so a reload on another thread never
// changes a value or a list under it.
class SyncSettings {
public:
    struct Values {
        float syncTimeInterval = -1;       // minutes between sync rounds
        int32_t replaceStrategy = -1;
        int32_t remoteDeleteStrategy = -1;
        int32_t localDeleteStrategy = -1;
        std::vector<std::string> extRuledOut;  // extensions without the dot
    };

    SyncSettings();

    std::shared_ptr<const Values> snapshot() const;
    void publish(Values values);

    // The extension list of a setting text: tmp, swp and lock first, then
    // the ';'-separated pieces with newlines and tabs removed, empty pieces
    // dropped and the rest trimmed of spaces.
    static std::vector<std::string> parseExtRuledOut(const std::string& text);

private:
    mutable std::mutex mutex;  // guards current; taken alone
    std::shared_ptr<const Values> current;
};

// The snapshot of the process-wide settings object, or the defaults while
// there is none yet.
std::shared_ptr<const SyncSettings::Values> currentSyncSettings();
