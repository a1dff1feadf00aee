// The terminal allow-list: the saved SSH connections that agents' terminal
// commands may use. Every reader and the writer pass the list through the
// same normalisation, so an id that could name a team connection, a path or
// nothing at all never counts as allowed, whatever the file holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zolvet::mcp {

struct AllowedConnection {
    std::string id;
    std::string name;
    std::optional<std::string> granted_at;  // as the interface wrote it; never interpreted

    bool operator==(const AllowedConnection&) const = default;
};

// The value of `terminal` in the settings file.
struct TerminalSettings {
    std::vector<AllowedConnection> connections;

    bool operator==(const TerminalSettings&) const = default;
};

inline constexpr std::size_t kMaxAllowlistIdBytes = 200;
inline constexpr std::size_t kMaxAllowlistNameChars = 200;

// The id trimmed of Unicode white space, or none when it is then empty or
// longer than 200 bytes, begins with "team:", or holds "/", "\" or "..".
std::optional<std::string> check_allowlist_id(std::string_view id);

// Entries with a refused id and repeated ids (the first one wins) dropped,
// ids trimmed, names cut to 200 characters; input order kept.
std::vector<AllowedConnection> parse_allowlist_entries(const std::vector<AllowedConnection>& entries);
std::vector<AllowedConnection> normalize_allowlist(std::vector<AllowedConnection> entries);

bool is_connection_allowed(const std::vector<AllowedConnection>& entries, std::string_view connection_id);

// {"id", "name", "grantedAt"} with grantedAt null when absent.
Json allowed_connection_json(const AllowedConnection& entry);
// Reads one entry: an object whose `id` is a string, `name` a string when
// present, `grantedAt` a string or null; other keys ignored. Throws Error
// naming the fault otherwise.
AllowedConnection read_allowed_connection(const Json& value);
// Reads the `terminal` object: `connections` (an array of entries, empty when
// missing). Throws Error naming the fault.
TerminalSettings read_terminal_settings(const Json& value);
Json terminal_settings_json(const TerminalSettings& terminal);

}  // namespace zolvet::mcp
