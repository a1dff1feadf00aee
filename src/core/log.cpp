/*
 * Compares each record's level with one threshold taken from the environment, and prints under a
 * mutex so that lines from several threads do not mix.
 */
#include "core/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zolvet::log {
namespace {

int configured_level() {
    // Read once, at the first call; later changes to the variable have no effect.
    static const int level = [] {
        const char* v = std::getenv("ZOLVET_LOG");
        // Zero lies below Error (1), so no record passes enabled().
        if (!v || !*v) return 0;
        if (!std::strcmp(v, "error")) return 1;
        if (!std::strcmp(v, "warn")) return 2;
        if (!std::strcmp(v, "info")) return 3;
        if (!std::strcmp(v, "debug")) return 4;
        if (!std::strcmp(v, "trace")) return 5;
        // Any other text, even "WARN" in capitals, gives info.
        return 3;
    }();
    return level;
}

constexpr const char* kNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

}  // namespace

bool enabled(Level level) { return static_cast<int>(level) <= configured_level(); }

void write(Level level, std::string_view target, std::string_view message) {
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    std::fprintf(stderr, "[%s %.*s] %.*s\n", kNames[static_cast<int>(level)], static_cast<int>(target.size()),
                 target.data(), static_cast<int>(message.size()), message.data());
}

}  // namespace zolvet::log
