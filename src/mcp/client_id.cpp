/*
 * Works out which known client sent an MCP request, and whether the body carries protocol
 * metadata. Three sources are tried in turn: the name in the body, the name remembered for the
 * session, and the user-agent header. The session table is shared behind a lock, and when that
 * lock is poisoned the table behaves as if it were empty.
 */
#include "mcp/client_id.h"

#include <array>

#include "core/ascii.h"
#include "mcp/text_cut.h"

namespace zolvet::mcp {
namespace {

// Answers null for a non-object as well as for a missing key, so lookups can be chained without
// type checks. The pointer leads into the value and is valid only as long as it is.
const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(std::string(key));
    return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string_view> first_header(const RequestHeaders& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // Compared exactly, so the name must be given in the case the headers are stored in. With
        // duplicates the first one wins, and the view points into the headers.
        if (key == name) return std::string_view(value);
    }
    return std::nullopt;
}

void SessionClientTable::remember(std::string_view session_id, std::string_view name) {
    // Shortened before the lock is taken, which keeps the locked part small.
    std::string cut = cut_chars(name, kMaxClientNameChars);
    try {
        auto guard = names_.lock();
        // A full table is emptied whole, even when the session is already in it, and then holds
        // just the new entry. Forgotten sessions fall back to the user-agent.
        if (guard->size() > kMaxSessionClients - 1) guard->clear();
        (*guard)[std::string(session_id)] = std::move(cut);
    } catch (const Error&) {
        // Poisoned: remembering is a no-op.
    }
}

std::optional<std::string> SessionClientTable::find(std::string_view session_id) {
    try {
        auto guard = names_.lock();
        auto it = guard->find(session_id);
        if (it == guard->end()) return std::nullopt;
        // Returns a copy, because the entry may be changed or cleared once the lock is released.
        return it->second;
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::size_t SessionClientTable::size() {
    try {
        return names_.lock()->size();
    } catch (const Error&) {
        return 0;
    }
}

std::optional<std::string_view> detect_mcp_client(std::string_view name) {
    static constexpr std::array<std::string_view, 5> kLabels = {"codex", "claude", "cursor", "grok", "gemini"};
    std::string lower = ascii_lower(name);
    for (std::string_view label : kLabels) {
        // The label list's order decides when several match: "Cursor-Claude" gives "claude", which
        // stands before "cursor".
        if (lower.find(label) != std::string::npos) return label;
    }
    return std::nullopt;
}

std::optional<std::string> client_info_name(const Json& params) {
    const Json* info = member(params, "clientInfo");
    const Json* name = info ? member(*info, "name") : nullptr;
    if (!name || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

std::optional<std::string> meta_client_name(const Json& body) {
    const Json* params = member(body, "params");
    const Json* meta = params ? member(*params, "_meta") : nullptr;
    const Json* info = meta ? member(*meta, kMcpClientInfoKey) : nullptr;
    const Json* name = info ? member(*info, "name") : nullptr;
    if (!name || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

std::optional<std::string_view> identify_mcp_client(const RequestHeaders& headers, const Json& body,
                                                    SessionClientTable* table) {
    if (auto name = meta_client_name(body)) {
        // A name that matches no label does not end the search; the next source is tried.
        if (auto label = detect_mcp_client(*name)) return label;
    }
    if (auto session = first_header(headers, "mcp-session-id")) {
        if (table) {
            if (auto name = table->find(*session)) {
                if (auto label = detect_mcp_client(*name)) return label;
            }
        }
    }
    if (auto agent = first_header(headers, "user-agent")) return detect_mcp_client(*agent);
    return std::nullopt;
}

bool has_protocol_meta(const Json& body) {
    const Json* params = member(body, "params");
    if (const Json* meta = params ? member(*params, "_meta") : nullptr) {
        // A _meta that is not an object, even null, counts as present.
        if (!meta->is_object()) return true;
        for (const auto& item : meta->items()) {
            if (item.key().size() >= kMcpMetaPrefix.size() && item.key().starts_with(kMcpMetaPrefix)) return true;
        }
    }
    // Also looked for at the top level of the body, when the one under params was missing or had
    // no key with the prefix.
    if (const Json* meta = member(body, "_meta")) {
        if (!meta->is_object()) return true;
        for (const auto& item : meta->items()) {
            if (item.key().starts_with(kMcpMetaPrefix)) return true;
        }
    }
    return false;
}

}  // namespace zolvet::mcp
