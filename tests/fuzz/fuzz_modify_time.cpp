// The reply of the modification-time test: a time in seconds becomes
// milliseconds only when that cannot overflow.

#include <jansson.h>

#include "FuzzSupport.h"
#include "engine/RemoteReplies.h"
#include "store/DBConnection.h"
#include "store/ServerJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json_error_t error;
    json_t* reply = loadServerJson(reinterpret_cast<const char*>(data), size, error);
    if (!reply) return 0;
    const ModifyTimeReply r = decodeModifyTimeReply(reply);
    if (!r.haveTimes) FUZZ_CHECK(r.timeCount == 0 && !r.firstText && !r.newestMs);
    if (r.newestMs) {
        FUZZ_CHECK(r.firstText);
        FUZZ_CHECK(*r.newestMs % 1000 == 0);
        FUZZ_CHECK(*r.newestMs / 1000 == decimalValue(r.firstText->c_str()));
    }
    json_decref(reply);
    return 0;
}
