/*
 * Normalises the terminal allow-list, looks up connections in it and converts it from and to JSON.
 * The check of a single id is the base: the list filter runs it on each entry and the lookup also
 * runs it on the id asked for, so both sides are compared in trimmed form. The JSON reader checks
 * types only; refused ids are dropped by the filter.
 */
#include "mcp/settings/allowlist.h"

#include <set>

#include "core/error.h"
#include "core/white_space.h"
#include "mcp/text_cut.h"

namespace zolvet::mcp {

std::optional<std::string> check_allowlist_id(std::string_view id) {
    std::string_view trimmed = trim_white_space(id);
    // Bytes are counted after trimming: 200 with blanks around them pass, 201 do not.
    if (trimmed.empty() || trimmed.size() > kMaxAllowlistIdBytes) return std::nullopt;
    // Tested on the trimmed text, so leading blanks cannot hide the prefix.
    if (trimmed.starts_with("team:")) return std::nullopt;
    if (trimmed.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
    if (trimmed.find("..") != std::string_view::npos) return std::nullopt;
    return std::string(trimmed);
}

std::vector<AllowedConnection> parse_allowlist_entries(const std::vector<AllowedConnection>& entries) {
    std::vector<AllowedConnection> out;
    std::set<std::string, std::less<>> seen;
    for (const auto& entry : entries) {
        auto id = check_allowlist_id(entry.id);
        // insert reports false for an id already seen; as trimming came first, "a" and " a " are
        // one id. The set gets a copy, so the id can still be moved out below.
        if (!id || !seen.insert(*id).second) continue;
        out.push_back(AllowedConnection{std::move(*id), cut_chars(entry.name, kMaxAllowlistNameChars), entry.granted_at});
    }
    return out;
}

std::vector<AllowedConnection> normalize_allowlist(std::vector<AllowedConnection> entries) {
    return parse_allowlist_entries(entries);
}

bool is_connection_allowed(const std::vector<AllowedConnection>& entries, std::string_view connection_id) {
    auto id = check_allowlist_id(connection_id);
    if (!id) return false;
    // Filtered again because the list may come straight from the file, with nothing but its types
    // checked.
    for (const auto& entry : parse_allowlist_entries(entries)) {
        if (entry.id == *id) return true;
    }
    return false;
}

Json allowed_connection_json(const AllowedConnection& entry) {
    Json out = Json::object();
    out["id"] = entry.id;
    out["name"] = entry.name;
    out["grantedAt"] = entry.granted_at ? Json(*entry.granted_at) : Json(nullptr);
    return out;
}

AllowedConnection read_allowed_connection(const Json& value) {
    if (!value.is_object()) throw Error("an allowed connection must be an object");
    AllowedConnection entry;
    auto id = value.find("id");
    if (id == value.end()) throw Error("an allowed connection has no id");
    if (!id->is_string()) throw Error("an allowed connection's id must be a string");
    entry.id = id->get<std::string>();
    if (auto name = value.find("name"); name != value.end()) {
        // A missing name stays empty, but a null one is refused, unlike a null grantedAt.
        if (!name->is_string()) throw Error("an allowed connection's name must be a string");
        entry.name = name->get<std::string>();
    }
    if (auto at = value.find("grantedAt"); at != value.end() && !at->is_null()) {
        if (!at->is_string()) throw Error("an allowed connection's grantedAt must be a string or null");
        entry.granted_at = at->get<std::string>();
    }
    return entry;
}

TerminalSettings read_terminal_settings(const Json& value) {
    if (!value.is_object()) throw Error("terminal must be an object");
    TerminalSettings terminal;
    auto list = value.find("connections");
    if (list == value.end()) return terminal;
    if (!list->is_array()) throw Error("terminal.connections must be an array");
    // The first faulty entry throws and ends the reading of the whole list.
    for (const auto& item : *list) terminal.connections.push_back(read_allowed_connection(item));
    return terminal;
}

Json terminal_settings_json(const TerminalSettings& terminal) {
    Json list = Json::array();
    for (const auto& entry : terminal.connections) list.push_back(allowed_connection_json(entry));
    Json out = Json::object();
    out["connections"] = std::move(list);
    return out;
}

}  // namespace zolvet::mcp
