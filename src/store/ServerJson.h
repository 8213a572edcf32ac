#pragma once

// Members of the server's JSON replies read so that nothing the server sends
// can wrap into another value: a member whose number its C++ member cannot
// hold is treated as absent.

#include <jansson.h>

#include <cstdint>
#include <optional>

// The member when it is a JSON integer within 32 bits.
std::optional<int32_t> int32Member(const json_t* object, const char* key);

// The member when it is decimal text (read as strtoll reads it) whose value
// lies within 64 bits.
std::optional<int64_t> decimalMember(const json_t* object, const char* key);
