// The decimal reader of ids, cursors and stored numbers: it reads as C's
// strtoll does, saturating where the digits leave the 64-bit range instead of
// wrapping around into another id.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/DBConnection.h"

namespace {

struct Case {
    const char* what;
    std::string text;
    int64_t value;
    // False where the digits leave the 64-bit range; text without digits is in range and reads as
    // 0.
    bool inRange;
};

// Rows just inside and just outside each limit. 2^64 + 500 is 18446744073709552116, which wrapping
// arithmetic would turn into 500.
const Case kCases[] = {
    {"largest", "9223372036854775807", INT64_MAX, true},
    {"one past the largest", "9223372036854775808", INT64_MAX, false},
    {"a cursor that once read negative", "9300000000000000000", INT64_MAX, false},
    {"2^64 + 500 once read as 500", "18446744073709552116", INT64_MAX, false},
    {"a long run of digits", std::string(400, '9'), INT64_MAX, false},
    {"smallest", "-9223372036854775808", INT64_MIN, true},
    {"one below the smallest", "-9223372036854775809", INT64_MIN, false},
    {"far below", "-" + std::string(40, '7'), INT64_MIN, false},
    {"leading zeros are no digits too many", std::string(300, '0') + "42", 42, true},
    {"saturated, then letters", "99999999999999999999abc", INT64_MAX, false},
    {"blanks and a sign", " \t+17x", 17, true},
    {"no digits", "-", 0, true},
};

TEST(DecimalText, SaturatesAsStrtollDoes) {
    for (const Case& c : kCases) {
        EXPECT_EQ(c.value, decimalValue(c.text.c_str())) << c.what;
        // The library function is asked too, so an expected value mistyped in the table cannot
        // pass.
        EXPECT_EQ(std::strtoll(c.text.c_str(), nullptr, 10), decimalValue(c.text.c_str())) << c.what;
    }
}

TEST(DecimalText, SaysWhenItSaturated) {
    for (const Case& c : kCases) {
        // No row expects 5, so a call that failed to write its result would show.
        int64_t value = 5;
        EXPECT_EQ(c.inRange, decimalInRange(c.text.c_str(), value)) << c.what;
        EXPECT_EQ(c.value, value) << c.what;
    }
    // A null pointer counts as in range and still writes 0 over the 5.
    int64_t value = 5;
    EXPECT_TRUE(decimalInRange(nullptr, value));
    EXPECT_EQ(0, value);
}

}  // namespace
