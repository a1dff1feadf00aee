// Helpers for tests that run real programs on pseudo-terminals.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/pty.h"

namespace zolvet::platform::test {

// Missing or a zombie: either way it runs no more.
inline bool is_running(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return false;
    return text[text.rfind(')') + 2] != 'Z';
}

inline pid_t session_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    char state;
    long parent, group, session;
    fields >> state >> parent >> group >> session;
    return static_cast<pid_t>(session);
}

// Reads the terminal until `marker` shows, or fails after a deadline.
inline std::string read_until(PtyMaster& master, std::string_view marker) {
    std::string seen;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[4096];
    while (seen.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::size_t n = master.read(buf);
        if (n == 0) break;
        seen.append(buf, n);
    }
    return seen;
}

}  // namespace zolvet::platform::test
