/*
 * Builds, limits and searches the data behind the agent activity view. The push and stamp
 * functions change a record their caller has already locked, while record_mcp_activity takes that
 * lock itself around one push.
 */
#include "mcp/activity.h"

#include <algorithm>

#include "mcp/system_time.h"
#include "mcp/text_cut.h"
#include "terminal/mcp_tokens.h"

namespace zolvet::mcp {

Json activity_entry_json(const ActivityEntry& entry) {
    Json out = Json::object();
    out["at"] = entry.at;
    out["tool"] = entry.tool;
    out["allowed"] = entry.allowed;
    // An entry without a reason still carries the key, as null, so readers find the same four keys
    // each time.
    out["reason"] = entry.reason ? Json(*entry.reason) : Json(nullptr);
    return out;
}

void push_activity_entry(ActivityRecord& record, std::string_view tool, bool allowed,
                         std::optional<std::string_view> reason) {
    // Room is made before the append: with 20 entries held, the 21st push drops the front one and
    // the size ends at 20 again.
    if (record.entries.size() >= kActivityRingSize) record.entries.pop_front();
    ActivityEntry entry;
    entry.at = system_time_now();
    entry.tool = cut_chars(tool, kMaxActivityToolChars);
    entry.allowed = allowed;
    if (reason) entry.reason = std::string(*reason);
    record.entries.push_back(std::move(entry));
}

void record_mcp_activity(McpActivity& activity, std::string_view tool, bool allowed,
                         std::optional<std::string_view> reason) {
    try {
        auto guard = activity.lock();
        push_activity_entry(*guard, tool, allowed, reason);
    } catch (const Error&) {
        // Poisoned: the activity view is diagnostic; the request goes on.
    }
}

std::uint64_t stamp_agent_contact(ActivityRecord& record, bool accepted) {
    std::uint64_t now = system_time_now();
    (accepted ? record.last_agent_at : record.last_rejected_at) = now;
    return now;
}

bool has_agent_token_hash(const terminal::TerminalTokenRegistry& tokens, std::string_view hash) {
    bool matched = false;
    tokens.visit_hashes([&](const std::string& key) {
        if (key.size() != hash.size()) return;
        // Differing bits pile up in diff: 'a' against 'b' leaves 3, and later equal bytes cannot
        // clear it.
        unsigned char diff = 0;
        for (std::size_t i = 0; i < key.size(); ++i) diff |= static_cast<unsigned char>(key[i] ^ hash[i]);
        matched |= diff == 0;
    });
    return matched;
}

}  // namespace zolvet::mcp
