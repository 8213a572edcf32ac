#include "base/PathText.h"

#include <algorithm>

std::string joinPath(const std::string& folder, const std::string& name) {
    std::string out = folder;
    if (out.empty() || out.back() != kPathSeparator) out += kPathSeparator;
    out += name;
    return out;
}

bool isPathComponent(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool isBelowPath(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

std::string getParentDir(const std::string& path) {
    size_t pos = path.rfind(kPathSeparator);
    return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string getParentPath(const std::string& path) {
    size_t pos = path.rfind('/');
    return pos == std::string::npos ? path : path.substr(0, pos);
}

std::string lastName(const std::string& path, char separator) {
    size_t pos = path.rfind(separator);
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

std::string toWinSeparators(const std::string& path) {
    std::string out = path;
    std::replace(out.begin(), out.end(), '/', kPathSeparator);
    return out;
}

std::string toDBSeparators(const std::string& path) {
    std::string out = path;
    std::replace(out.begin(), out.end(), kPathSeparator, '/');
    return out;
}

std::string escapeLike(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '_' || c == '%' || c == '|') out += '|';
        out += c;
    }
    return out;
}

std::string withoutTrailingSeparators(const std::string& path) {
    const size_t end = path.find_last_not_of(kPathSeparator);
    if (end == std::string::npos) return path.empty() ? path : std::string(1, kPathSeparator);
    return path.substr(0, end + 1);
}
