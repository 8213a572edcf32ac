/*
 * Checks the text functions for paths, none of which needs a real file. Functions from string to
 * string share one table of inputs and results, called through a function pointer; the two
 * yes-or-no questions have tables of their own. The expected values take the slash as the only
 * separator and the backslash as an ordinary character of a name.
 */
#include "base/PathText.h"

#include <gtest/gtest.h>

namespace {

// One row of the shared table; what is printed on a failure to tell the rows apart.
struct Case {
    const char* what;
    std::string (*fn)(const std::string&);
    std::string in;
    std::string out;
};

// These two fix the second argument of joinPath and lastName, so that both fit the one-argument
// pointer in Case.
std::string joinX(const std::string& folder) { return joinPath(folder, "x"); }
std::string nativeName(const std::string& path) { return lastName(path, kPathSeparator); }

TEST(PathText, OneArgumentFunctions) {
    // A path without a separator is its own parent, yet the parent of "/c" is empty, as the text
    // before its slash is. escapeLike puts "|" before "_", "%" and "|" itself, so "a|b" would
    // become "a||b" and a LIKE pattern can take the name literally.
    const Case cases[] = {
        {"join adds the separator", joinX, "/c/a", "/c/a/x"},
        {"join keeps a trailing separator", joinX, "/c/a/", "/c/a/x"},
        {"join of an empty folder", joinX, "", "/x"},
        {"join keeps a backslash as a name character", joinX, "/c/a\\", "/c/a\\/x"},
        {"parent dir", getParentDir, "/c/a/b.txt", "/c/a"},
        {"parent dir without separator", getParentDir, "abc", "abc"},
        {"parent dir of a root-level item", getParentDir, "/c", ""},
        {"parent dir ignores backslashes", getParentDir, "/c/a\\b", "/c"},
        {"parent path", getParentPath, "./a/b", "./a"},
        {"parent path without slash", getParentPath, "abc", "abc"},
        {"last name", nativeName, "/c/a/b.txt", "b.txt"},
        {"last name without separator", nativeName, "abc", "abc"},
        {"last name after a trailing separator", nativeName, "/c/a/", ""},
        {"to native separators changes nothing", toWinSeparators, "./a/b\\c", "./a/b\\c"},
        {"to database separators keeps backslashes", toDBSeparators, "/c/a\\b/c", "/c/a\\b/c"},
        {"escape like", escapeLike, "a_b%c|d", "a|_b|%c||d"},
        {"escape like of plain text", escapeLike, "./Docs/a.txt", "./Docs/a.txt"},
        {"escape like of the empty text", escapeLike, "", ""},
        {"escape like of UTF-8", escapeLike, "./文件_1", "./文件|_1"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.what;
}

TEST(PathText, PathComponents) {
    const struct {
        const char* name;
        bool component;
    } cases[] = {
        {"a.txt", true}, {"..a", true}, {"a\\b", true}, {"", false},
        {".", false},    {"..", false}, {"a/b", false},   {"/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isPathComponent(c.name), c.component) << c.name;
}

// A shared beginning is not enough: "/c/ab" starts with "/c/a" but has no separator after it. The
// folder itself is not below itself, though "/c/a/" counts.
TEST(PathText, BelowAFolder) {
    const struct {
        const char* path;
        bool below;
    } cases[] = {
        {"/c/a/b", true}, {"/c/a/", true}, {"/c/a", false}, {"/c/ab", false}, {"/c", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isBelowPath(c.path, "/c/a"), c.below) << c.path;
}

}  // namespace
