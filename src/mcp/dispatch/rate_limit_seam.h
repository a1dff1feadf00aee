// The tool-call rate limiter as dispatch and the server's life see it. One
// limiter for the whole program run: start and stop reset it, dispatch
// counts every authorized call before its arguments are looked at.
//
// make_tool_rate_limiter() is defined by the rate-limit windows; until they
// exist, rate_limiter_unfilled.cpp gives a limiter that lets every call pass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mcp/settings/settings.h"

namespace zolvet::mcp {

struct RateRefusal {
    std::string bucket;  // "any", "read", "write", "destructive" or "terminal_poll"
    std::uint64_t retry_after_seconds = 0;
};

class ToolRateLimiter {
public:
    virtual ~ToolRateLimiter() = default;
    // Restarts every window now with a count of zero. A poisoned limiter is
    // left as it is.
    virtual void reset() = 0;
    // Counts the call, then decides; a poisoned limiter lets the call pass.
    // `surface` is none for a tool granted by any of the first five surfaces.
    virtual std::optional<RateRefusal> check(std::optional<McpSurface> surface, bool writes, bool destructive) = 0;
};

std::shared_ptr<ToolRateLimiter> make_tool_rate_limiter();

}  // namespace zolvet::mcp
