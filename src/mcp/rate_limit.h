// The rate limits of agents' tool calls: five fixed one-minute windows shared
// by every agent of the running server (all calls, reading calls, writing
// calls, destructive calls, the terminal's polling calls). The limiter has no
// lock of its own: the MCP state's lock guards it, so the ticks of one call
// are atomic with respect to other calls. It allocates nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace zolvet::mcp {

// The verdict of a check: the refusing bucket, or Allowed.
enum class RateBucket : std::uint8_t { Any = 0, Read = 1, Write = 2, Destructive = 3, TerminalPoll = 4, Allowed = 5 };

// "any", "read", "write", "destructive", "terminal_poll"; none for Allowed.
std::optional<std::string_view> rate_bucket_name(RateBucket bucket);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct RateWindow {
    std::chrono::steady_clock::time_point start;
    std::uint32_t count = 0;  // saturates instead of wrapping
};

class RateLimiter {
public:
    // Every window starts now, empty. `clock` is read at every tick (tests
    // inject one); the default is the steady clock.
    explicit RateLimiter(MonotonicClock clock = {});

    // Restarts all five windows now with a count of 0 (every start and stop
    // of the server).
    void reset();

    struct Verdict {
        RateBucket bucket = RateBucket::Allowed;
        std::uint64_t retry_after_seconds = 0;  // whole seconds until the refusing window is 60 s old
    };

    // Counts one call of a tool in every window that applies to it (also
    // when the call ends up refused) and answers the first bucket over its
    // limit: terminal_poll, destructive, write or read, any. `surface` is the
    // tool's surface code (5: terminal).
    Verdict check(std::uint8_t surface, bool writes, bool destructive);

    const RateWindow& window_for_test(RateBucket bucket) const { return windows_.at(static_cast<std::size_t>(bucket)); }

private:
    // Restarts the window when it is 60 s old or older, then adds one.
    void tick(RateWindow& window);
    std::uint64_t retry_after(const RateWindow& window) const;
    std::chrono::steady_clock::time_point now() const;

    MonotonicClock clock_;
    std::array<RateWindow, 5> windows_{};  // in RateBucket order
};

inline constexpr std::uint8_t kTerminalSurfaceCode = 5;

}  // namespace zolvet::mcp
