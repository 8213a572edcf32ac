#pragma once

#include <algorithm>
#include <cstdint>

namespace pomelo {

// Seconds to wait before the next connection attempt after `failures`
// attempts in a row have failed (0 after a session that was up): the base
// delay, doubled per failure when exponential, never above the cap (a cap of
// 0 or less means none).
inline int64_t reconnectDelay(int base, int cap, bool exponential, int failures) {
    int64_t delay = std::max(base, 0);
    if (exponential) {
        for (int i = 0; i < failures && (cap <= 0 || delay < cap) && delay < (int64_t(1) << 40); ++i) delay *= 2;
    }
    if (cap > 0) delay = std::min<int64_t>(delay, cap);
    return delay;
}

}  // namespace pomelo
