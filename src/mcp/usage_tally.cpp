/*
 * Collects which tool surfaces and client programs were seen, as a set of string keys behind one
 * lock. record_tool_usage picks the two keys out of a request and adds them; drain hands over what
 * has gathered and starts afresh. Repeated calls with the same keys leave a single entry each
 * until the next drain.
 */
#include "mcp/usage_tally.h"

#include "mcp/registry/registry.h"

namespace zolvet::mcp {

void UsageTally::add(std::string surface_key, std::string client_key) {
    try {
        auto guard = keys_.lock();
        guard->insert(std::move(surface_key));
        guard->insert(std::move(client_key));
    } catch (const Error&) {
        // Poisoned: recording is a no-op.
    }
}

std::vector<std::string> UsageTally::drain() {
    std::set<std::string> taken;
    try {
        auto guard = keys_.lock();
        // Swapping empties the shared set without copying it, and the vector is built after the
        // lock is released, so callers of add wait only briefly.
        taken.swap(*guard);
    } catch (const Error&) {
        return {};
    }
    return {taken.begin(), taken.end()};
}

UsageTally& process_usage_tally() {
    static UsageTally tally;
    return tally;
}

std::string_view usage_client_key(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
    // The order matters: "Claude-Code/1.0" also contains "claude", so the longer names are tested
    // first, or it would be counted as claude-desktop. The returned views point at literals and
    // may outlive `name`.
    if (has("claude-code") || has("claude code")) return "mcp.client.claude-code";
    if (has("codex")) return "mcp.client.codex";
    if (has("claude")) return "mcp.client.claude-desktop";
    if (has("cursor")) return "mcp.client.cursor";
    if (has("gemini")) return "mcp.client.gemini";
    if (has("grok")) return "mcp.client.grok";
    return "mcp.client.other";
}

void record_tool_usage(UsageTally& tally, const RequestHeaders& headers, const Json& body, SessionClientTable* table) {
    if (!body.is_object()) return;
    auto method = body.find("method");
    if (method == body.end() || *method != "tools/call") return;
    auto params = body.find("params");
    if (params == body.end() || !params->is_object()) return;
    auto name = params->find("name");
    if (name == params->end() || !name->is_string()) return;
    const ToolDef* tool = find_tool(name->get_ref<const std::string&>());
    if (!tool || !tool->surface) return;

    // The first source that gives a name wins: the body's metadata, then the session table, then
    // the User-Agent. A metadata name such as "foo" therefore counts as other, even when the
    // User-Agent contains "codex".
    std::optional<std::string> client = meta_client_name(body);
    if (!client && table) {
        if (auto session = first_header(headers, "mcp-session-id")) client = table->find(*session);
    }
    if (!client) {
        if (auto agent = first_header(headers, "user-agent")) client = std::string(*agent);
    }
    std::string_view client_key = client ? usage_client_key(*client) : "mcp.client.other";
    tally.add("mcp.surface." + std::string(surface_key(*tool->surface)), std::string(client_key));
}

}  // namespace zolvet::mcp
