// Stands in for the rate-limit windows until they are built: every call
// passes. Replace this file by the real limiter's definition of
// make_tool_rate_limiter().
#include "mcp/dispatch/rate_limit_seam.h"

namespace zolvet::mcp {
namespace {

class PassingRateLimiter final : public ToolRateLimiter {
public:
    void reset() override {}
    std::optional<RateRefusal> check(std::optional<McpSurface>, bool, bool) override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<ToolRateLimiter> make_tool_rate_limiter() { return std::make_shared<PassingRateLimiter>(); }

}  // namespace zolvet::mcp
