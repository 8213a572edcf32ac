#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/NameRules.h"

namespace {

bool wholeUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

std::string repeated(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

TEST(PartialFileName, ShortNamesKeepTheWholeName) {
    EXPECT_EQ(partialFileName("a.txt", 3), "a.txt.v3.halvotemp");
    const std::string fits(255 - std::string(".v1.halvotemp").size(), 'n');
    EXPECT_EQ(partialFileName(fits, 1), fits + ".v1.halvotemp");
}

// Too long for the ending: the name's first whole characters, "~", eight
// hexadecimal digits of the whole name's MD5, then the ending; never more
// than 255 bytes, and two long names that share their beginning differ.
TEST(PartialFileName, LongNamesAreCutAtACharacterAndMarkedByTheirDigest) {
    struct Case { std::string name; int32_t version; };
    const Case cases[] = {
        {std::string(243, 'a'), 1},
        {std::string(255, 'a'), 1},
        {std::string(254, 'a') + "b", 1234567},
        {repeated("\xC3\xA9", 127), 2},            // two-byte characters
        {repeated("\xE4\xB8\xAD", 85), 9},         // three-byte characters
        {"x" + repeated("\xF0\x9F\x98\x80", 63), 1},  // four-byte characters
    };
    std::set<std::string> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        const std::string ending = ".v" + std::to_string(c.version) + ".halvotemp";
        const std::string partial = partialFileName(c.name, c.version);
        EXPECT_LE(partial.size(), 255u);
        ASSERT_GT(partial.size(), ending.size() + 9);
        EXPECT_EQ(partial.substr(partial.size() - ending.size()), ending);
        const std::string mark = partial.substr(partial.size() - ending.size() - 9, 9);
        EXPECT_EQ(mark[0], '~');
        EXPECT_EQ(mark.find_first_not_of("0123456789abcdef", 1), std::string::npos) << mark;
        const std::string kept = partial.substr(0, partial.size() - ending.size() - 9);
        EXPECT_EQ(c.name.compare(0, kept.size(), kept), 0);
        EXPECT_TRUE(wholeUtf8(kept));
        // At most one character short of the room there is.
        EXPECT_GT(kept.size() + 4, 255 - ending.size() - 9);
        EXPECT_TRUE(seen.insert(partial).second);
    }
    EXPECT_EQ(partialFileName(std::string(255, 'a'), 1), std::string(233, 'a') + "~46bc249a.v1.halvotemp");
}
