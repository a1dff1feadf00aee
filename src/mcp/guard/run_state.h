// What became of one proposal of an agent: its state in the approval broker,
// and the output of a completed run.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace zolvet::mcp::guard {

struct CommandOutput {
    std::string stdout_text;
    std::string stderr_text;
    std::int32_t exit_code = 0;
    bool truncated = false;  // the runner already cut the output

    bool operator==(const CommandOutput&) const = default;
};

struct AwaitingApproval {
    bool operator==(const AwaitingApproval&) const = default;
};
struct RunningCommand {
    bool operator==(const RunningCommand&) const = default;
};
// "refused" (the user said no), "timeout" or "cancelled" (the server stopped).
struct RefusedCommand {
    std::string reason;
    bool operator==(const RefusedCommand&) const = default;
};
// "execution_failed", or "abandoned" for the poll that removes a proposal.
struct FailedCommand {
    std::string reason;
    bool operator==(const FailedCommand&) const = default;
};
struct CompletedCommand {
    CommandOutput output;
    bool operator==(const CompletedCommand&) const = default;
};

using CommandRunState = std::variant<AwaitingApproval, RunningCommand, RefusedCommand, FailedCommand, CompletedCommand>;

}  // namespace zolvet::mcp::guard
