/*
 * Runs a table of interval settings through the function that sets how long the task queue waits,
 * and checks both the seconds returned and whether the callback about waiting transfers was
 * called.
 */
#include <gtest/gtest.h>

#include "engine/StorageHandler.h"
#include "StorageHandlerTestAccess.h"

namespace {

TEST(TaskThreadTest, QueueWaitIsTheLongerOfBaseAndIntervalExceptWhileTransfersWait) {
    struct Case {
        const char* what;
        int32_t serverInterval, syncInterval;
        bool transfersWaiting;
        int32_t wait;
        bool asked;  // whether the transfer counts had to be read
    };
    // The base is the server interval when positive, else 20 seconds. A sync interval below the
    // base gives the base without asking. From the base upwards the callback is asked, and waiting
    // files bring the wait back to the base: 1 and 300 give 1.
    const Case cases[] = {
        {"long interval, nothing waiting", -1, 300, false, 300, true},
        {"long interval, files waiting", -1, 300, true, 20, true},
        {"real-time mode", -1, 0, false, 20, false},
        {"unset interval", -1, -60, false, 20, false},
        {"server interval longer than the sync interval", 60, 30, false, 60, false},
        {"server interval of 0 counts as none", 0, 10, false, 20, false},
        {"short server interval, files waiting", 1, 300, true, 1, true},
        {"interval equal to the base", -1, 20, false, 20, true},
    };
    for (const Case& c : cases) {
        bool asked = false;
        const int32_t wait =
            StorageHandlerTestAccess::queueWaitSeconds(c.serverInterval, c.syncInterval, [&] {
                asked = true;
                return c.transfersWaiting;
            });
        EXPECT_EQ(wait, c.wait) << c.what;
        EXPECT_EQ(asked, c.asked) << c.what;
    }
}

}  // namespace
