// The tool-call rate limiter of dispatch: the five windows of RateLimiter
// behind a lock of their own, so the ticks of one call are atomic with
// respect to the calls of other request threads.
#include <mutex>

#include "mcp/dispatch/rate_limit_seam.h"
#include "mcp/rate_limit.h"

namespace zolvet::mcp {
namespace {

static_assert(static_cast<std::uint8_t>(McpSurface::Terminal) == kTerminalSurfaceCode);

class WindowedRateLimiter final : public ToolRateLimiter {
public:
    void reset() override {
        std::lock_guard<std::mutex> lock(mu_);
        windows_.reset();
    }
    std::optional<RateRefusal> check(std::optional<McpSurface> surface, bool writes, bool destructive) override {
        // A tool of no surface of its own is counted as a non-terminal one.
        const std::uint8_t code = surface ? static_cast<std::uint8_t>(*surface) : 0xFF;
        RateLimiter::Verdict verdict;
        {
            std::lock_guard<std::mutex> lock(mu_);
            verdict = windows_.check(code, writes, destructive);
        }
        auto name = rate_bucket_name(verdict.bucket);
        if (!name) return std::nullopt;
        return RateRefusal{std::string(*name), verdict.retry_after_seconds};
    }

private:
    std::mutex mu_;  // guards windows_
    RateLimiter windows_;
};

}  // namespace

std::shared_ptr<ToolRateLimiter> make_tool_rate_limiter() { return std::make_shared<WindowedRateLimiter>(); }

}  // namespace zolvet::mcp
