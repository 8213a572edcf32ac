#include "base/SyncSettings.h"

#include "base/Settings.h"

SyncSettings::SyncSettings() : current(std::make_shared<const Values>()) {}

std::shared_ptr<const SyncSettings::Values> SyncSettings::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return current;
}

void SyncSettings::publish(Values values) {
    auto next = std::make_shared<const Values>(std::move(values));
    std::lock_guard<std::mutex> lock(mutex);
    current = std::move(next);
}

std::vector<std::string> SyncSettings::parseExtRuledOut(const std::string& text) {
    std::vector<std::string> list{"tmp", "swp", "lock"};
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text)
        if (c != '\n' && c != '\t') cleaned.push_back(c);
    size_t start = 0;
    while (start <= cleaned.size() && !cleaned.empty()) {
        size_t end = cleaned.find(';', start);
        if (end == std::string::npos) end = cleaned.size();
        std::string piece = cleaned.substr(start, end - start);
        if (!piece.empty()) {
            size_t first = piece.find_first_not_of(' ');
            size_t last = piece.find_last_not_of(' ');
            list.push_back(first == std::string::npos ? std::string()
                                                      : piece.substr(first, last - first + 1));
        }
        start = end + 1;
    }
    return list;
}

std::shared_ptr<const SyncSettings::Values> currentSyncSettings() {
    static const std::shared_ptr<const SyncSettings::Values>* defaults =
        new std::shared_ptr<const SyncSettings::Values>(std::make_shared<const SyncSettings::Values>());
    SyncSettings* s = syncSettings;
    return s ? s->snapshot() : *defaults;
}
