// The reading of a server reply's text: what the parser takes is taken as
// it is; what it refuses only for a string or a number becomes readable, and
// the rewrite that does it changes nothing a second time.

#include <jansson.h>

#include <cstring>

#include "FuzzSupport.h"
#include "base/Utf8Check.h"
#include "store/ServerJson.h"

namespace {

constexpr size_t kFlags = JSON_DECODE_ANY | JSON_ALLOW_NUL;

// Refusals that the rewrite exists to take away. Bytes that are not UTF-8
// outside any string are refused the same way, but no string holds them.
bool refusedForAStringOrNumber(const char* error, const std::string& text) {
    if (std::strncmp(error, "unable to decode byte", 21) == 0) return isValidUtf8(text);
    for (const char* start : {"invalid Unicode", "control character", "too big", "real number overflow",
                              "\\u0000 is not allowed", "NUL byte in object key", "invalid escape"}) {
        if (std::strncmp(error, start, std::strlen(start)) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const std::string readable = readableJsonText(text, size);
    FUZZ_CHECK(readableJsonText(readable.data(), readable.size()) == readable);

    json_error_t error;
    json_t* direct = json_loadb(text, size, kFlags, &error);
    json_t* loaded = loadServerJson(text, size, error);
    if (direct) {
        FUZZ_CHECK(readable == fuzz::bytes(data, size));
        FUZZ_CHECK(loaded && json_equal(direct, loaded));
    }
    json_error_t again;
    json_t* rewritten = json_loadb(readable.data(), readable.size(), kFlags, &again);
    FUZZ_CHECK((rewritten != nullptr) == (loaded != nullptr));
    if (!rewritten) FUZZ_CHECK(!refusedForAStringOrNumber(again.text, readable));
    json_decref(direct);
    json_decref(loaded);
    json_decref(rewritten);
    return 0;
}
