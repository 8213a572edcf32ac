#include "store/ServerJson.h"

#include <charconv>
#include <system_error>
#include <vector>

#include "store/DBConnection.h"

namespace {

constexpr size_t kJsonFlags = JSON_DECODE_ANY | JSON_ALLOW_NUL;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The value of "\uXXXX" at p (six bytes available), or -1.
long escapeValue(const char* p, const char* end) {
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
    long value = 0;
    for (int i = 2; i < 6; ++i) {
        const int digit = hexValue(p[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The length of the well-formed UTF-8 sequence at p, or 0.
size_t utf8Length(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    size_t n;
    uint32_t value;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        value = c & 0x07;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - p) < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    if ((n == 3 && value < 0x800) || (n == 4 && value < 0x10000) || value > 0x10FFFF ||
        (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    return n;
}

// Copies the string that starts at the quote at p; returns past its closing
// quote (or the end of the text when it has none).
const char* copyString(const char* p, const char* end, bool isKey, std::string& out) {
    const char* refused = isKey ? "\\ufffd" : "\\u0000";
    out += *p++;
    while (p < end) {
        const char c = *p;
        if (c == '"') {
            out += c;
            return p + 1;
        }
        if (static_cast<unsigned char>(c) < 0x20) {
            out += refused;
            ++p;
        } else if (c == '\\') {
            if (p + 1 >= end) {
                out += refused;
                return end;
            }
            const char e = p[1];
            if (e == 'u') {
                const long value = escapeValue(p, end);
                if (value >= 0xD800 && value <= 0xDBFF) {
                    const long low = escapeValue(p + 6, end);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        out.append(p, 12);
                        p += 12;
                    } else {
                        out += refused;
                        p += 6;
                    }
                } else if (value < 0 || (value >= 0xDC00 && value <= 0xDFFF) || (value == 0 && isKey)) {
                    out += refused;
                    p += value < 0 ? 2 : 6;
                } else {
                    out.append(p, 6);
                    p += 6;
                }
            } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
                       e == 't') {
                out.append(p, 2);
                p += 2;
            } else {
                out += refused;
                p += 2;
            }
        } else {
            const size_t n = utf8Length(reinterpret_cast<const unsigned char*>(p),
                                        reinterpret_cast<const unsigned char*>(end));
            if (n == 0) {
                out += refused;
                ++p;
            } else {
                out.append(p, n);
                p += n;
            }
        }
    }
    return end;
}

// Whether a well-formed number token the parser would refuse lies beyond
// its range (and not only below the smallest double, which it takes).
bool numberOutOfRange(const char* begin, const char* end, bool integer) {
    if (integer) {
        long long value;
        return std::from_chars(begin, end, value).ec == std::errc::result_out_of_range;
    }
    double value;
    if (std::from_chars(begin, end, value).ec != std::errc::result_out_of_range) return false;
    // Out of range one way or the other: the decimal exponent of the first
    // significant digit says which.
    const char* p = begin;
    if (*p == '-') ++p;
    int64_t exponent = 0;
    const char* intStart = p;
    while (p < end && isDigit(*p)) ++p;
    const char* intEnd = p;
    const bool intIsZero = intEnd - intStart == 1 && *intStart == '0';
    if (!intIsZero) {
        exponent = intEnd - intStart - 1;
    } else {
        exponent = -1;
        if (p < end && *p == '.') {
            ++p;
            while (p < end && *p == '0') {
                --exponent;
                ++p;
            }
        }
    }
    while (p < end && *p != 'e' && *p != 'E') ++p;
    if (p < end) {
        ++p;
        // Far beyond any double either way; kept small enough to add to.
        constexpr int64_t kFar = int64_t(1) << 61;
        const int64_t written = decimalValue(std::string(p, end).c_str());
        exponent += written > kFar ? kFar : written < -kFar ? -kFar : written;
    }
    return exponent > 0;
}

// Copies the number token at p (a '-' or a digit); returns past it.
const char* copyNumber(const char* p, const char* end, std::string& out) {
    const char* begin = p;
    bool wellFormed = true;
    bool integer = true;
    if (*p == '-') ++p;
    if (p < end && *p == '0') {
        ++p;
        if (p < end && isDigit(*p)) wellFormed = false;
    } else if (p < end && isDigit(*p)) {
        while (p < end && isDigit(*p)) ++p;
    } else {
        wellFormed = false;
    }
    if (wellFormed && p < end && *p == '.') {
        integer = false;
        ++p;
        if (p >= end || !isDigit(*p)) wellFormed = false;
        while (p < end && isDigit(*p)) ++p;
    }
    if (wellFormed && p < end && (*p == 'e' || *p == 'E')) {
        integer = false;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p >= end || !isDigit(*p)) wellFormed = false;
        while (p < end && isDigit(*p)) ++p;
    }
    if (wellFormed && numberOutOfRange(begin, p, integer)) {
        out += *begin == '-' ? "-1e308" : "1e308";
    } else {
        out.append(begin, p);
    }
    return p;
}

}  // namespace

std::string readableJsonText(const char* text, size_t length) {
    std::string out;
    out.reserve(length);
    const char* p = text;
    const char* end = text + length;
    std::vector<char> open;  // '{' or '[' for each container the text is in
    bool keyNext = false;
    while (p < end) {
        const char c = *p;
        if (c == '"') {
            p = copyString(p, end, keyNext, out);
            keyNext = false;
        } else if (c == '-' || isDigit(c)) {
            p = copyNumber(p, end, out);
        } else {
            if (c == '{' || c == '[') {
                open.push_back(c);
                keyNext = c == '{';
            } else if (c == '}' || c == ']') {
                if (!open.empty()) open.pop_back();
                keyNext = false;
            } else if (c == ',') {
                keyNext = !open.empty() && open.back() == '{';
            } else if (c == ':') {
                keyNext = false;
            }
            out += c;
            ++p;
        }
    }
    return out;
}

json_t* loadServerJson(const char* text, size_t length, json_error_t& error) {
    if (json_t* value = json_loadb(text, length, kJsonFlags, &error)) return value;
    const std::string readable = readableJsonText(text, length);
    if (readable.size() == length && readable.compare(0, length, text, length) == 0) return nullptr;
    json_error_t again;
    return json_loadb(readable.data(), readable.size(), kJsonFlags, &again);
}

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
