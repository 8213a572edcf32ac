#include "base/IniReader.h"

#include <cstdio>
#include <cstring>

#include "platform/FileSystem.h"

int readIniLanguage(const std::string& path, char* out, size_t size) {
    char header[64];
    std::snprintf(header, sizeof header, "[%s]", "General");
    const size_t headerLen = std::strlen(header);

    FILE* f = fopenUtf8(path, "r");
    if (!f) {
        std::perror("fopen");
        return -1;
    }
    char line[1024];
    bool inSection = false;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "//", 2) == 0 || line[0] == '#') continue;
        const char* eq = std::strchr(line, '=');
        if (inSection && eq && std::strncmp(line, "Language", 8) == 0) {
            const char* value = eq + 1;
            while (*value == ' ') ++value;
            size_t len = std::strlen(value);
            if (len > 0 && value[len - 1] == '\n') --len;
            // Files written on Windows end their lines with "\r\n".
            if (len > 0 && value[len - 1] == '\r') --len;
            if (size > 0) {
                size_t n = len < size - 1 ? len : size - 1;
                std::memcpy(out, value, n);
                out[n] = '\0';
            }
            std::fclose(f);
            return 0;
        }
        if (std::strncmp(line, header, headerLen) == 0) inSection = true;
    }
    std::fclose(f);
    return -1;
}
