// The answer an agent collects for a proposal (terminal_command_result):
// the run state as JSON, each output stream cut to 16,384 characters with
// its head and tail kept.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "mcp/guard/run_state.h"

namespace zolvet::mcp::guard {

inline constexpr std::size_t kMaxAnswerChars = 16'384;
inline constexpr std::size_t kAnswerHeadChars = 10'922;
inline constexpr std::size_t kAnswerTailChars = 5'462;

// The text to show and whether it was cut. Counts Unicode scalar values.
std::pair<std::string, bool> truncate_command_output(std::string_view text);

// {"status": "pending", "pollAfterSeconds": 5}, {"status": "refused" |
// "failed", "reason"}, or {"status": "completed", "exitCode", "stdout",
// "stderr", "outputTruncated"}.
Json run_state_answer(const CommandRunState& state);

}  // namespace zolvet::mcp::guard
