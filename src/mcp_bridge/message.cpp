/*
 * Turns one parsed agent message into the values that the bridge's HTTP request needs. Lookups go
 * through two null-tolerant helpers, so a missing or wrongly typed member becomes an empty value
 * instead of an exception. message_fields gathers the values first; request_headers and answer_id
 * then work from that result and never look at the JSON again. The announced client name takes a
 * separate path: it is cut to length, can be held in StoredClientName, and reaches request_headers
 * as an argument.
 */
#include "mcp_bridge/message.h"

#include "core/white_space.h"
#include "mcp_bridge/header_value.h"

namespace zolvet::mcp_bridge {

namespace {

// The pointer refers into `value`, so it holds only while that JSON lives unchanged.
const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// Accepts null so that a failed member() lookup can be passed straight in.
std::optional<std::string> string_member(const Json* value, std::string_view key) {
    if (!value) return std::nullopt;
    const Json* found = member(*value, key);
    if (!found || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

MessageFields message_fields(const Json& message) {
    MessageFields out;
    // The id is copied as JSON, not as text, so 7 and "7" stay distinct in the answer.
    if (const Json* id = member(message, "id"); id && !id->is_null()) out.id = *id;
    out.method = string_member(&message, "method").value_or("");
    const Json* params = member(message, "params");
    const Json* meta = params ? member(*params, "_meta") : nullptr;
    out.protocol_version = string_member(meta, "io.modelcontextprotocol/protocolVersion").value_or("");
    // For other methods the name stays unset, and request_headers then leaves out Mcp-Name.
    if (out.method == "tools/call" || out.method == "prompts/get") {
        out.name = string_member(params, "name");
    } else if (out.method == "resources/read") {
        out.name = string_member(params, "uri");
    }
    return out;
}

Json answer_id(const MessageFields& fields) { return fields.id ? *fields.id : Json(nullptr); }

std::optional<std::string> announced_client_name(const Json& message) {
    // An absent or non-string method compares unequal to the text, so it returns here too.
    if (string_member(&message, "method") != "initialize") return std::nullopt;
    const Json* params = member(message, "params");
    const Json* info = params ? member(*params, "clientInfo") : nullptr;
    std::optional<std::string> name = string_member(info, "name");
    if (!name) return std::nullopt;
    return std::string(first_code_points(*name, kClientNameCodePoints));
}

Headers request_headers(const MessageFields& fields, std::string_view token,
                        const std::optional<std::string>& client_name) {
    Headers out;
    out.emplace_back("Content-Type", "application/json");
    out.emplace_back("Accept", "application/json, text/event-stream");
    out.emplace_back("MCP-Protocol-Version", encode_header_value(fields.protocol_version));
    out.emplace_back("Mcp-Method", encode_header_value(fields.method));
    out.emplace_back("Authorization", "Bearer " + std::string(token));
    out.emplace_back("User-Agent", client_name ? encode_header_value(*client_name) + " (via zolvet-mcp-bridge)"
                                               : std::string("zolvet-mcp-bridge"));
    if (fields.name) out.emplace_back("Mcp-Name", encode_header_value(*fields.name));
    return out;
}

void StoredClientName::store(std::string name) {
    std::lock_guard<std::mutex> lock(mu_);
    name_ = std::move(name);
}

std::optional<std::string> StoredClientName::get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return name_;
}

}  // namespace zolvet::mcp_bridge
