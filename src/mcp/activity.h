// When agents last reached the server and the last 20 decisions of the tool
// dispatch, for the status and the activity view. One record for the whole
// program run: server stops, restarts and account switches keep it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/poison.h"

namespace zolvet::terminal {
class TerminalTokenRegistry;
}

namespace zolvet::mcp {

inline constexpr std::size_t kActivityRingSize = 20;
inline constexpr std::size_t kMaxActivityToolChars = 128;
inline constexpr std::string_view kActivityLockPoisoned = "activity lock poisoned";

struct ActivityEntry {
    std::uint64_t at = 0;  // milliseconds since the Unix epoch
    std::string tool;      // at most 128 characters
    bool allowed = false;
    std::optional<std::string> reason;  // unknown_tool, surface_not_granted, ... or none
};

// {"at", "tool", "allowed", "reason"}.
Json activity_entry_json(const ActivityEntry& entry);

struct ActivityRecord {
    std::optional<std::uint64_t> last_agent_at;     // last request whose bearer token was accepted
    std::optional<std::uint64_t> last_rejected_at;  // last request whose bearer token was refused
    std::deque<ActivityEntry> entries;              // oldest first, at most 20
};

class McpActivity {
public:
    McpActivity() : record_(std::string(kActivityLockPoisoned)) {}
    // Throws Error "activity lock poisoned" once a holder failed midway.
    Poisonable<ActivityRecord>::Guard lock() { return record_.lock(); }
    void poison_for_test() { record_.poison_for_test(); }

private:
    Poisonable<ActivityRecord> record_;
};

// Under the caller's guard: drops the oldest entry of a full ring, then
// appends one stamped now, the tool name cut to 128 characters.
void push_activity_entry(ActivityRecord& record, std::string_view tool, bool allowed,
                         std::optional<std::string_view> reason);
// Locks and pushes; a poisoned record records nothing.
void record_mcp_activity(McpActivity& activity, std::string_view tool, bool allowed,
                         std::optional<std::string_view> reason);
// Under the caller's guard: stamps last_agent_at (accepted) or
// last_rejected_at (refused) with now and answers that time.
std::uint64_t stamp_agent_contact(ActivityRecord& record, bool accepted);

// Whether a token hash of the run's agent tokens equals `hash`. Every key is
// compared in full, a match included, so the time taken does not tell how
// close a guess came.
bool has_agent_token_hash(const terminal::TerminalTokenRegistry& tokens, std::string_view hash);

}  // namespace zolvet::mcp
