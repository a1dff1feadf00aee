// The wall clock of the MCP server in milliseconds since the Unix epoch, as
// the activity ring and other subsystems stamp it.
#pragma once

#include <cstdint>
#include <functional>

namespace zolvet::mcp {

// Whole seconds times 1000 plus the milliseconds of the fraction; a clock
// set before 1970 gives 0.
std::uint64_t system_time_now();

// Replaces the clock (milliseconds, possibly negative); empty restores the
// system clock. Tests only.
void set_system_clock_for_test(std::function<std::int64_t()> clock);

}  // namespace zolvet::mcp
