#pragma once

// The server's JSON replies, read so that nothing the server sends can wrap
// into another value or make a whole reply unreadable for one bad member.

#include <jansson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// Parses a reply (any JSON value; strings may hold NUL). A text that the
// parser refuses only for what one of its strings or numbers holds (a lone
// surrogate escape, bytes that are not UTF-8, a control character, an
// integer beyond 64 bits, a number beyond any double) is read as
// readableJsonText gives it, so that only the object holding such a member
// is unreadable to its reader. Null when even that fails, with the parser's
// error for the text as it was sent.
json_t* loadServerJson(const char* text, size_t length, json_error_t& error);

// The text with every string the parser would refuse made one it takes: each
// part it refuses becomes "\u0000" in a value (which no reader of names or
// ids takes) and "\ufffd" in a key (which names no member); and with every
// number beyond the parser's range written as 1e308 or -1e308 (which no
// integer member holds). Everything else, and so every text the parser
// already takes, stays byte for byte.
std::string readableJsonText(const char* text, size_t length);

// The member when it is a JSON integer within 32 bits.
std::optional<int32_t> int32Member(const json_t* object, const char* key);

// The member when it is decimal text (read as strtoll reads it) whose value
// lies within 64 bits.
std::optional<int64_t> decimalMember(const json_t* object, const char* key);
