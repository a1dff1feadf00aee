#include "mcp/rate_limit.h"

#include <limits>

namespace zolvet::mcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kAnyLimit = 240;
constexpr std::uint32_t kReadLimit = 240;
constexpr std::uint32_t kWriteLimit = 60;
constexpr std::uint32_t kDestructiveLimit = 10;
constexpr std::uint32_t kTerminalPollLimit = 60;
constexpr std::uint64_t kWindowSeconds = 60;

std::uint64_t whole_seconds_between(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

std::optional<std::string_view> rate_bucket_name(RateBucket bucket) {
    switch (bucket) {
        case RateBucket::Any: return "any";
        case RateBucket::Read: return "read";
        case RateBucket::Write: return "write";
        case RateBucket::Destructive: return "destructive";
        case RateBucket::TerminalPoll: return "terminal_poll";
        case RateBucket::Allowed: break;
    }
    return std::nullopt;
}

RateLimiter::RateLimiter(MonotonicClock clock) : clock_(std::move(clock)) { reset(); }

Clock::time_point RateLimiter::now() const { return clock_ ? clock_() : Clock::now(); }

void RateLimiter::reset() {
    for (RateWindow& window : windows_) window = RateWindow{now(), 0};
}

void RateLimiter::tick(RateWindow& window) {
    const Clock::time_point at = now();
    if (whole_seconds_between(window.start, at) >= kWindowSeconds) window = RateWindow{at, 0};
    if (window.count < std::numeric_limits<std::uint32_t>::max()) ++window.count;
}

std::uint64_t RateLimiter::retry_after(const RateWindow& window) const {
    std::uint64_t elapsed = whole_seconds_between(window.start, now());
    return elapsed <= kWindowSeconds ? kWindowSeconds - elapsed : 0;
}

RateLimiter::Verdict RateLimiter::check(std::uint8_t surface, bool writes, bool destructive) {
    auto& any = windows_[static_cast<std::size_t>(RateBucket::Any)];
    auto& read = windows_[static_cast<std::size_t>(RateBucket::Read)];
    auto& write = windows_[static_cast<std::size_t>(RateBucket::Write)];
    auto& destroy = windows_[static_cast<std::size_t>(RateBucket::Destructive)];
    auto& poll = windows_[static_cast<std::size_t>(RateBucket::TerminalPoll)];

    const bool polls = surface == kTerminalSurfaceCode && !writes;
    if (polls) tick(poll);
    tick(any);
    RateWindow& access = writes ? write : read;
    tick(access);
    if (destructive) tick(destroy);

    if (polls && poll.count > kTerminalPollLimit) return {RateBucket::TerminalPoll, retry_after(poll)};
    if (destructive && destroy.count > kDestructiveLimit) return {RateBucket::Destructive, retry_after(destroy)};
    if (writes && write.count > kWriteLimit) return {RateBucket::Write, retry_after(write)};
    if (!writes && read.count > kReadLimit) return {RateBucket::Read, retry_after(read)};
    if (any.count > kAnyLimit) return {RateBucket::Any, retry_after(any)};
    return {};
}

}  // namespace zolvet::mcp
