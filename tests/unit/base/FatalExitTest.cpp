#include "base/FatalExit.h"

#include <gtest/gtest.h>

// The parent sees only the low 8 bits of the exit code.
TEST(FatalExit, ExitsWithLowEightBitsOfCode) {
    struct Case { int code; int seen; };
    for (Case c : {Case{50, 50}, Case{2000, 208}, Case{999, 231}, Case{-1, 255}}) {
        EXPECT_EXIT(fatalExit(c.code), testing::ExitedWithCode(c.seen), "") << c.code;
    }
}
