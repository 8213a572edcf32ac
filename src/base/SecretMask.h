#pragma once

#include <string>

// Secrets (upload tokens, the session id, cookie values, download
// signatures) never reach a log line in the clear: each character becomes '*'.
inline std::string maskSecret(const std::string& secret) {
    return std::string(secret.size(), '*');
}
