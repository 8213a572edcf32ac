// Things that may stand at a file's place and are no file: a link to a file
// outside the folder, a FIFO that never sends, a link to a device that never
// ends, a socket. Each make() puts its kind at `at`; the link to a file
// outside points at `outside`.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

struct OddFileKind {
    const char* what;
    std::function<void(const std::string& outside, const std::string& at)> make;
};

inline const OddFileKind kOddFileKinds[] = {
    {"a link to a file outside", [](const std::string& outside, const std::string& at) {
         ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0);
     }},
    {"a FIFO", [](const std::string&, const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    {"a link to an endless device", [](const std::string&, const std::string& at) {
         ASSERT_EQ(::symlink("/dev/zero", at.c_str()), 0);
     }},
    {"a socket", [](const std::string&, const std::string& at) {
         int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un addr = {};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(at.size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, at.c_str());
         ASSERT_EQ(::bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
     }},
};
