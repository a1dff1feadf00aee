// The "sync:status" event: the state of one scope as the interface sees it,
// and the count of queued changes that most emissions carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::sync {

class Connection;

inline constexpr std::string_view kSyncStatusEvent = "sync:status";

// The states a scope reports.
namespace scope_state {
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kAuthRequired = "auth_required";
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kAuthError = "auth_error";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kPushing = "pushing";
inline constexpr std::string_view kPulling = "pulling";
}  // namespace scope_state

// {"workspaceId", "state", "pending", "lastError"} in this order; the scope
// id travels under "workspaceId" whatever its kind.
Json sync_status_payload(std::string_view scope, std::string_view state, std::int64_t pending,
                         const std::optional<std::string>& last_error);

// Emits "sync:status"; a failure to emit is ignored.
void emit_sync_status(lib::App& app, std::string_view scope, std::string_view state, std::int64_t pending,
                      const std::optional<std::string>& last_error);

// Rows of the outbox queued for `scope`. Throws the database's text.
std::int64_t count_pending(Connection& conn, std::string_view scope);

}  // namespace zolvet::sync
