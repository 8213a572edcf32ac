#pragma once

#include <string>

// Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF. Names that fail cannot travel in JSON.
bool isValidUtf8(const std::string& text);
