#pragma once

// Pure text functions on UTF-8 paths: joining, parents, the two separator
// forms and LIKE-pattern escaping. Absolute local paths use the native
// separator; database paths always use '/'. Here the two coincide, so the
// separator conversions change nothing, and a backslash is an ordinary
// character of a name.

#include <string>

constexpr char kPathSeparator = '/';

// The folder, the separator unless the folder already ends in one, the name.
// An empty folder gives the separator followed by the name.
std::string joinPath(const std::string& folder, const std::string& name);

// One name between separators: not empty, not "." or "..", without a '/'.
bool isPathComponent(const std::string& name);

// Whether the path lies below the folder: it begins with the folder and a '/'.
bool isBelowPath(const std::string& path, const std::string& folder);

// The path without the separators it ends in; a path of separators alone
// becomes one separator.
std::string withoutTrailingSeparators(const std::string& path);

// The text before the last native separator; the whole text when there is none.
std::string getParentDir(const std::string& path);

// The text before the last '/'; the whole text when there is none.
std::string getParentPath(const std::string& path);

// The text after the last separator given; the whole text when there is none.
std::string lastName(const std::string& path, char separator);

// Database form to native form and back.
std::string toWinSeparators(const std::string& path);
std::string toDBSeparators(const std::string& path);

// A copy for a LIKE pattern with "escape '|'": '_', '%' and '|' itself are
// preceded by '|', so that every character of the text matches only itself.
std::string escapeLike(const std::string& text);
