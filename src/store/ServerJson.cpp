#include "store/ServerJson.h"

#include "store/DBConnection.h"

std::optional<int32_t> int32Member(const json_t* object, const char* key) {
    const json_t* member = json_object_get(object, key);
    if (!json_is_integer(member)) return std::nullopt;
    const json_int_t value = json_integer_value(member);
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
}

std::optional<int64_t> decimalMember(const json_t* object, const char* key) {
    const json_t* member = json_object_get(object, key);
    if (!json_is_string(member)) return std::nullopt;
    int64_t value;
    if (!decimalInRange(json_string_value(member), value)) return std::nullopt;
    return value;
}
