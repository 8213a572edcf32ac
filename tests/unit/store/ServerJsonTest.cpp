// Reading the server's replies so that one member the parser refuses makes
// only its own object unreadable, not the whole reply.

#include "store/ServerJson.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One input for readableJsonText and the text it must return. The case name is printed when the
// comparison fails, since many of the texts differ by a single escape.
struct Rewrite {
    const char* what;
    std::string text;
    std::string readable;  // empty: unchanged
};

const Rewrite kRewrites[] = {
    {"what the parser takes stays", R"({"a":"x\u0000y","b":[1,-2,3.5e-400,1e308,-0],"c":"\ud83d\ude00","d":"\u00e9é"})", ""},
    {"lone high surrogate", R"(["a\ud800b"])", R"(["a\u0000b"])"},
    {"high surrogate before another escape", R"(["\uD800\u0041"])", R"(["\u0000\u0041"])"},
    {"high surrogate at the end of the text", R"(["\ud800)", R"(["\u0000)"},
    {"lone low surrogate", R"(["\udc00"])", R"(["\u0000"])"},
    {"in a key it names no member", R"({"k\ud800":1,"\u0000":2})", R"({"k\ufffd":1,"\ufffd":2})"},
    {"keys and values told apart", R"([{"a":"\ud800","\ud800":[{"b":1},"\udfff"]},"\ud800"])",
     R"([{"a":"\u0000","\ufffd":[{"b":1},"\u0000"]},"\u0000"])"},
    {"an escape that does not exist", R"(["\x"])", R"(["\u0000"])"},
    {"an escape cut off by the end of the text", R"(["a\)", R"(["a\u0000)"},
    {"an escape with no hex digits", R"(["\u12g4"])", R"(["\u000012g4"])"},
    {"a control byte", "[\"a\tb\"]", R"(["a\u0000b"])"},
    {"a byte that starts nothing", "[\"\xff\"]", R"(["\u0000"])"},
    {"an overlong form", "[\"\xc0\x80\"]", R"(["\u0000\u0000"])"},
    {"a surrogate in UTF-8", "[\"\xed\xa0\x80\"]", R"(["\u0000\u0000\u0000"])"},
    {"above U+10FFFF", "[\"\xf4\x90\x80\x80\"]", R"(["\u0000\u0000\u0000\u0000"])"},
    {"a sequence cut short", "[\"\xe4\xb8\"]", R"(["\u0000\u0000"])"},
    {"an integer above 2^63", "[9223372036854775808]", "[1e308]"},
    {"an integer below -2^63", "[-9223372036854775809]", "[-1e308]"},
    {"the ends of 64 bits stay", "[9223372036854775807,-9223372036854775808]", ""},
    {"a number above any double", R"({"a":1e400,"b":-1.8e308})", R"({"a":1e308,"b":-1e308})"},
    {"an exponent beyond 64 bits", "[1e99999999999999999999999]", "[1e308]"},
    {"below the smallest double the parser takes", "[1e-400,0.00001e-99999999999999999999,0.0e99999]", ""},
    {"digits inside a string are text", R"(["9223372036854775808"])", ""},
    {"tokens that are no numbers stay as they were", "[01,-,1.,1e,-x]", ""},
};

TEST(ServerJson, ReadableText) {
    for (const Rewrite& c : kRewrites) {
        const std::string expected = c.readable.empty() ? c.text : c.readable;
        EXPECT_EQ(expected, readableJsonText(c.text.data(), c.text.size())) << c.what;
        EXPECT_EQ(expected, readableJsonText(expected.data(), expected.size())) << c.what << ": once is enough";
    }
}

TEST(ServerJson, OneBadMemberLeavesTheRestReadable) {
    // Two of the three items hold something the parser refuses: a lone surrogate in the first, an
    // integer of twenty digits in the second.
    const std::string page =
        R"({"resultCode":0,"sequence":"9","fileArr":[{"fileId":"1","fileName":"a\ud800"},)"
        R"({"fileId":"2","fileName":"b.txt","fileSize":99999999999999999999},{"fileId":"3","fileName":"c.txt"}]})";
    json_error_t error;
    json_t* reply = loadServerJson(page.data(), page.size(), error);
    ASSERT_NE(nullptr, reply) << error.text;
    // Borrowed, like the name below: the reply owns both, and releasing it at the end releases
    // them.
    json_t* items = json_object_get(reply, "fileArr");
    ASSERT_EQ(3u, json_array_size(items));
    json_t* name = json_object_get(json_array_get(items, 0), "fileName");
    // The surrogate was turned into a NUL, so the name is two bytes long. The length has to come
    // from the parser, as a C string would end after the "a".
    EXPECT_EQ(std::string("a\0", 2), std::string(json_string_value(name), json_string_length(name)));
    // The size was above 2^63 - 1 and was rewritten as 1e308, so it arrives as a real and not as
    // an integer.
    EXPECT_TRUE(json_is_real(json_object_get(json_array_get(items, 1), "fileSize")));
    EXPECT_STREQ("c.txt", json_string_value(json_object_get(json_array_get(items, 2), "fileName")));
    EXPECT_EQ(0, int32Member(reply, "resultCode"));
    json_decref(reply);
}

TEST(ServerJson, TextThatIsNoJsonGivesTheParsersError) {
    for (std::string text : {std::string(R"({"fileArr":[{"fileName":"\ud800"})"), std::string("{\"a\":01}"),
                             std::string("")}) {
        // The expected error comes from parsing the untouched text. The first text tells the two
        // apart: as it stands it fails at the surrogate, while its rewritten form would fail only
        // at the missing bracket.
        json_error_t expected;
        ASSERT_EQ(nullptr, json_loadb(text.data(), text.size(), JSON_DECODE_ANY | JSON_ALLOW_NUL, &expected));
        json_error_t error;
        EXPECT_EQ(nullptr, loadServerJson(text.data(), text.size(), error)) << text;
        EXPECT_STREQ(expected.text, error.text) << text;
    }
}

TEST(ServerJson, MembersWithinTheirRange) {
    json_error_t error;
    const std::string text =
        R"({"a":2147483647,"b":2147483648,"c":-2147483649,"d":"1.5","e":"9223372036854775807",)"
        R"("f":"9223372036854775808","g":7,"h":1.0})";
    json_t* object = loadServerJson(text.data(), text.size(), error);
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(2147483647, int32Member(object, "a"));
    // 2147483648 is 2^31, one above the largest int32_t; the next member is one below the
    // smallest. Neither is wrapped or clamped.
    EXPECT_EQ(std::nullopt, int32Member(object, "b"));
    EXPECT_EQ(std::nullopt, int32Member(object, "c"));
    EXPECT_EQ(std::nullopt, int32Member(object, "d"));
    // A whole value does not help: 1.0 is parsed as a real, and only JSON integers are taken.
    EXPECT_EQ(std::nullopt, int32Member(object, "h"));
    EXPECT_EQ(std::nullopt, int32Member(object, "missing"));
    // decimalMember reads numbers sent as strings. The fraction of "1.5" is dropped, not refused.
    EXPECT_EQ(1, decimalMember(object, "d"));
    EXPECT_EQ(INT64_MAX, decimalMember(object, "e"));
    // 2^63 as text gives no value, where clamping would give INT64_MAX, the same as the member
    // before it.
    EXPECT_EQ(std::nullopt, decimalMember(object, "f"));
    // A bare number is refused here, just as int32Member refuses a string.
    EXPECT_EQ(std::nullopt, decimalMember(object, "g"));
    json_decref(object);
}

}  // namespace
