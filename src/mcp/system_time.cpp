/*
 * Gives the current time in milliseconds, from the system or from a replacement clock, with a flag
 * that spares normal calls the lock.
 */
#include "mcp/system_time.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/clock.h"

namespace zolvet::mcp {
namespace {

std::mutex clock_mu;  // guards test_clock
std::function<std::int64_t()> test_clock;
std::atomic<bool> clock_replaced{false};  // read without the lock on every stamp

}  // namespace

std::uint64_t system_time_now() {
    std::int64_t ms = 0;
    if (!clock_replaced.load(std::memory_order_relaxed)) {
        ms = now_ms();
    } else {
        std::lock_guard<std::mutex> lock(clock_mu);
        // Tested again under the lock: the replacement may have been removed since the flag was
        // read.
        ms = test_clock ? test_clock() : now_ms();
    }
    // Clamped before the cast: -5 becomes 0 instead of wrapping to a huge number.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms));
}

void set_system_clock_for_test(std::function<std::int64_t()> clock) {
    std::lock_guard<std::mutex> lock(clock_mu);
    // Read before the move below, which leaves `clock` unspecified.
    clock_replaced.store(static_cast<bool>(clock));
    test_clock = std::move(clock);
}

}  // namespace zolvet::mcp
