/*
 * Checks the reconnection delay against a table of settings, where a cap of 0 means no limit, and
 * then with a huge failure count.
 */
#include "platform/pomelo/Backoff.h"

#include <gtest/gtest.h>

TEST(PomeloBackoff, DelaySchedule) {
    struct Case {
        const char* what;
        int base, cap;
        bool exponential;
        std::vector<int64_t> delays;  // after 0, 1, 2, ... failures
    };
    const Case cases[] = {
        {"session's schedule: 2 s doubling up to 30 s", 2, 30, true, {2, 4, 8, 16, 30, 30, 30}},
        {"constant without back-off", 2, 30, false, {2, 2, 2}},
        {"cap below the base wins", 5, 3, true, {3, 3}},
        {"no cap", 1, 0, true, {1, 2, 4, 8}},
    };
    for (const Case& c : cases) {
        // The index is the number of failures: in the first case 3 give 2 * 8 = 16, and 4 would
        // give 32, cut to 30.
        for (size_t i = 0; i < c.delays.size(); ++i) {
            EXPECT_EQ(c.delays[i], pomelo::reconnectDelay(c.base, c.cap, c.exponential, int(i))) << c.what << " #" << i;
        }
    }
    // Without limit the failures grow for ever; the delay stays at the cap.
    EXPECT_EQ(30, pomelo::reconnectDelay(2, 30, true, 1000000));
}
