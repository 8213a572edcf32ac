#pragma once

#include <cstddef>
#include <string>

// Reads the Language value of the General section of an INI file into out
// (at most size - 1 characters and a terminating zero). 0 when found, -1
// otherwise; out keeps its content then.
int readIniLanguage(const std::string& path, char* out, size_t size);
