/*
 * Writes small settings files and checks which Language value readIniLanguage finds, what it
 * returns, and what it leaves in the caller's buffer.
 */
#include "base/IniReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TempDir.h"
#include "platform/FileSystem.h"

namespace {

TEST(ReadIniLanguage, FindsTheValueOfTheGeneralSection) {
    TempDir tmp;
    const std::string& dir = tmp.path();
    std::string f = dir + "/SystemSetting.ini";
    struct Case {
        const char* content;
        int result;
        const char* value;
    };
    // The key is matched by its beginning, so LanguageX counts and Lang does not. A later section
    // header does not end the search, but a Language line before [General] is not found. Twelve
    // letters are cut to nine, leaving room for the terminating zero.
    const Case cases[] = {
        {"[General]\nLanguage = en\n", 0, "en"},
        {"Language=en\n[General]\n", -1, "unchanged"},
        {"[General]\n#Language=en\nLanguage=cn\n", 0, "cn"},
        {"[General]\n//Language=en\n", -1, "unchanged"},
        {"[General]\n[Other]\nLanguage=cn\n", 0, "cn"},
        {"[General]\nLanguage=en", 0, "en"},
        {"[General]\nLanguage=abcdefghijkl\n", 0, "abcdefghi"},
        {"[General]\r\nLanguage=en\r\n", 0, "en"},
        {"[General]\nLanguageX=fr\n", 0, "fr"},
        {"[General]\nLang=en\n", -1, "unchanged"},
        {"", -1, "unchanged"},
    };
    for (const Case& c : cases) {
        FILE* out = std::fopen(f.c_str(), "wb");
        std::fputs(c.content, out);
        std::fclose(out);
        // "unchanged" and its zero fill the ten bytes exactly; a failed lookup must leave them
        // alone.
        char value[10] = "unchanged";
        EXPECT_EQ(readIniLanguage(f, value, sizeof value), c.result) << c.content;
        EXPECT_STREQ(value, c.value) << c.content;
    }
    char value[10] = {};
    EXPECT_EQ(readIniLanguage(dir + "/missing.ini", value, sizeof value), -1);
}

}  // namespace
