// The decimal reader of ids, cursors and stored numbers reads as strtoll
// does, saturating where strtoll saturates, and reads back what the writer
// of decimal text wrote.

#include <cerrno>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "store/DBConnection.h"
#include "store/FileInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = fuzz::bytes(data, size);
    const char* text = input.c_str();  // up to the first NUL, as C text is read
    errno = 0;
    const long long expected = std::strtoll(text, nullptr, 10);
    const bool saturated = errno == ERANGE;
    FUZZ_CHECK(decimalValue(text) == expected);
    int64_t value = 12345;
    FUZZ_CHECK(decimalInRange(text, value) == !saturated);
    FUZZ_CHECK(value == expected);
    FUZZ_CHECK(decimalValue(toDecimalString(value).c_str()) == value);
    if (value >= 0) FUZZ_CHECK(toUnsignedDecimalString(static_cast<uint64_t>(value)) == toDecimalString(value));
    return 0;
}
