/*
 * Runs a table of byte strings, good and malformed, through isValidUtf8 and compares each verdict
 * with the expected one.
 */
#include "base/Utf8Check.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf8Check, WellFormedAndMalformedNames) {
    struct Case {
        const char* what;
        // Built from a C string literal, so a row cannot carry a NUL byte: the text would end
        // there.
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "report.txt", true},
        {"two, three and four bytes", "\xC3\xA9\xE6\x96\x87\xF0\x9F\x98\x80", true},
        {"Latin-1 byte", "caf\xE9", false},
        {"lone continuation byte", "a\x80", false},
        {"cut sequence at the end", "a\xE6\x96", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte form", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.what;
}

}  // namespace
