/*
 * Decides whether an agent's tool call may run, has it carried out and shapes the answer.
 * dispatch_tool_call settles the grants first and then awaits run_tool_call, which goes through
 * the rate limit, the arguments, the scope, the native handler or the forwarder, and the output
 * schema, leaving at the first refusal. Failures of tools with an output schema are reshaped on
 * the way back. The rules in authorize_found_tool also choose the entries of the tool list, so
 * listing and calling follow the same grants. Parsed schemas and built lists are kept in function
 * statics shared between requests.
 */
#include "mcp/dispatch/dispatch.h"

#include <fmt/format.h>

#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "mcp/activity.h"
#include "mcp/dispatch/forwarder.h"
#include "mcp/dispatch/native_tool_seam.h"
#include "mcp/dispatch/rate_limit_seam.h"
#include "mcp/dispatch/schema_check.h"
#include "mcp/errors.h"
#include "mcp/redact.h"
#include "mcp/registry/registry.h"
#include "mcp/scope.h"

namespace zolvet::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDispatchLog = "app_lib::mcp::dispatch";

// The table's schema texts, parsed once: they are fixed and always parse.
struct ParsedSchemas {
    Json input;
    std::optional<Json> output;
};

// The table position is found by pointer arithmetic, so the tool must be an element of
// tool_registry() itself: the entry at data() + 2 gives index 2, while a reference to a copy would
// index outside the vector or hit the wrong entry. The vector keeps table order for the same
// reason.
const ParsedSchemas& schemas_of(const ToolDef& tool) {
    static const std::vector<ParsedSchemas> parsed = [] {
        std::vector<ParsedSchemas> all;
        for (const ToolDef& def : tool_registry()) {
            ParsedSchemas schemas{parse_strict(def.input_schema), std::nullopt};
            if (def.output_schema) schemas.output = parse_strict(*def.output_schema);
            all.push_back(std::move(schemas));
        }
        return all;
    }();
    return parsed[static_cast<std::size_t>(&tool - tool_registry().data())];
}

constexpr std::array<McpSurface, 5> kScopeSurfaces = {McpSurface::Documents, McpSurface::Memory, McpSurface::Boards,
                                                      McpSurface::Calendar, McpSurface::Collections};

// A tool without a surface gets the union of the five scope surfaces, with read and write joined
// separately: read on Boards alone and write on Memory alone give it both. Terminal and
// Attachments are not among the five, so a grant on them does not open such a tool.
SurfaceGrant grant_for(const SurfaceGrants& grants, const ToolDef& tool) {
    if (tool.surface) return grants.of(*tool.surface);
    SurfaceGrant any;
    for (McpSurface surface : kScopeSurfaces) {
        any.read = any.read || grants.of(surface).read;
        any.write = any.write || grants.of(surface).write;
    }
    return any;
}

std::string_view access_reason(ToolAccess access) {
    switch (access) {
    case ToolAccess::UnknownTool: return "unknown_tool";
    case ToolAccess::SurfaceNotGranted: return "surface_not_granted";
    case ToolAccess::DestructiveNotGranted: return "destructive_not_granted";
    case ToolAccess::Allowed: break;
    }
    return {};
}

bool is_native(const ToolDef& tool) {
    return tool.surface == McpSurface::Terminal || tool.surface == McpSurface::Attachments;
}

void record(const DispatchContext& context, std::string_view tool, bool allowed, std::optional<std::string_view> reason) {
    if (context.activity) record_mcp_activity(*context.activity, tool, allowed, reason);
}

// With no read grant on documents, boards or calendar, the names of scopes
// other than the personal one stay hidden.
void strip_scope_labels(const SurfaceGrants& grants, Json& result) {
    if (grants.of(McpSurface::Documents).read || grants.of(McpSurface::Boards).read ||
        grants.of(McpSurface::Calendar).read) {
        return;
    }
    if (!result.is_object()) return;
    auto scopes = result.find("scopes");
    if (scopes == result.end() || !scopes->is_array()) return;
    for (Json& entry : *scopes) {
        if (!entry.is_object()) continue;
        auto scope = entry.find("scope");
        // An entry whose scope is missing or not a string is not known to be personal, so it loses
        // its label too.
        if (scope != entry.end() && scope->is_string() && scope->get_ref<const std::string&>() == "personal") continue;
        entry.erase("label");
    }
}

std::string pretty_text(const Json& value) {
    try {
        return value.dump(2);
    } catch (const Json::exception&) {
        return "{}";  // a text that is not UTF-8 cannot be written as JSON
    }
}

Json text_item(std::string text) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = std::move(text);
    return item;
}

// The text item is the result written out, so the result is redacted first:
// once written, a line break in a string is a backslash and an "n", and the
// redaction no longer sees the white space before a key or the end of a
// value. The endpoint redacts the whole body again on the way out.
Json success_result(Json result) {
    redact_json_value(result);
    Json content = Json::array();
    content.push_back(text_item(pretty_text(result)));
    if (result.is_object()) {
        auto links = result.find("resourceLinks");
        if (links != result.end() && links->is_array()) {
            for (const Json& link : *links) content.push_back(link);
        }
    }
    Json out = Json::object();
    out["content"] = std::move(content);
    // Moved only now, because the text item and the links are read from it above.
    out["structuredContent"] = std::move(result);
    out["isError"] = false;
    return out;
}

// The failure form of a tool that declares an outputSchema: such a tool's
// structured content always conforms to its schema (an SDK client checks
// it, failures included, and would throw its own schema error in place of
// the server's message), so the error object goes to a second text item.
Json failure_without_structured_content(Json failure) {
    auto structured = failure.find("structuredContent");
    if (structured == failure.end()) return failure;
    Json error = std::move(*structured);
    failure.erase(structured);
    redact_json_value(error);
    failure["content"].push_back(text_item(pretty_text(error)));
    return failure;
}

}  // namespace

std::shared_ptr<const Json> granted_tool_definitions(const SurfaceGrants& grants) {
    // Nine switches: at most 2^17 sets, of which a desktop meets a handful;
    // the table is emptied should it ever hold more than a few dozen.
    constexpr std::size_t kMaxKept = 64;
    // Two bits are appended for each surface, read above write, in array order. With the
    // destructive switch on and read alone on the first surface, the key goes from 1 to (1 << 2) |
    // 2 = 6. A list is found by this key alone, so a new switch that affects authorization must be
    // added to it, or callers with different grants would share a list.
    std::uint32_t key = grants.destructive ? 1u : 0u;
    for (const SurfaceGrant& grant : grants.surfaces) key = (key << 2) | (grant.read ? 2u : 0u) | (grant.write ? 1u : 0u);

    static std::mutex lock;
    static std::unordered_map<std::uint32_t, std::shared_ptr<const Json>> built;
    {
        std::lock_guard held(lock);
        if (auto found = built.find(key); found != built.end()) return found->second;
    }
    // Built in table order, so definitions[i] belongs to registry[i] in the loop below.
    static const std::vector<Json> definitions = [] {
        std::vector<Json> all;
        for (const ToolDef& tool : tool_registry()) all.push_back(build_tool_definition(tool));
        return all;
    }();
    auto tools = std::make_shared<Json>(Json::array());
    std::span<const ToolDef> registry = tool_registry();
    for (std::size_t i = 0; i < registry.size(); ++i) {
        if (authorize_found_tool(grants, &registry[i]) == ToolAccess::Allowed) tools->push_back(definitions[i]);
    }
    std::lock_guard held(lock);
    // Emptying the table drops only its own references; a caller still holding a list keeps it
    // alive through the shared pointer.
    if (built.size() >= kMaxKept) built.clear();
    // The list was built without the lock, so another request may have stored this key meanwhile;
    // try_emplace then keeps that list and returns it, and the one built here is discarded.
    return built.try_emplace(key, std::move(tools)).first->second;
}

DispatchContext dispatch_context_of(const RequestContext& context, std::optional<std::string> caller) {
    return DispatchContext{context.rate_limiter, context.activity, context.forwarder, context.native_tools,
                           std::move(caller)};
}

ToolAccess authorize_tool(const SurfaceGrants& grants, std::string_view name) {
    return authorize_found_tool(grants, find_tool(name));
}

// The surface grant is settled before the destructive switch, and a destructive tool needs both:
// one that writes gives DestructiveNotGranted with write granted and the switch off, but
// SurfaceNotGranted when neither is granted.
ToolAccess authorize_found_tool(const SurfaceGrants& grants, const ToolDef* tool) {
    if (!tool) return ToolAccess::UnknownTool;
    SurfaceGrant grant = grant_for(grants, *tool);
    // A write grant does not stand in for a missing read grant.
    if (tool->writes ? !grant.write : !grant.read) return ToolAccess::SurfaceNotGranted;
    if (tool->destructive && !grants.destructive) return ToolAccess::DestructiveNotGranted;
    return ToolAccess::Allowed;
}

Json tool_error_result(std::string_view code, std::string_view message, const Json& data) {
    Json structured = Json::object();
    structured["error"] = code;
    if (data.is_object()) {
        for (const auto& [key, value] : data.items()) structured[key] = value;
    }
    Json out = Json::object();
    Json content = Json::array();
    content.push_back(text_item(std::string(message)));
    out["content"] = std::move(content);
    out["structuredContent"] = std::move(structured);
    out["isError"] = true;
    return out;
}

// Stops at the first misfit, in this order: not an object, a required argument missing, an unknown
// argument, then type and enum for each property.
std::optional<std::string> check_call_arguments(const Json& schema, const Json& arguments) {
    if (!arguments.is_object()) return std::string("arguments must be an object");
    auto required = schema.find("required");
    if (required != schema.end() && required->is_array()) {
        for (const Json& name : *required) {
            std::string key = name.is_string() ? name.get<std::string>() : std::string();
            auto given = arguments.find(key);
            // Null counts as missing here, though an optional argument given as null goes on to
            // the type check below.
            if (given == arguments.end() || given->is_null()) return "missing required argument: " + key;
        }
    }
    auto properties = schema.find("properties");
    const bool have_properties = properties != schema.end() && properties->is_object();
    auto additional = schema.find("additionalProperties");
    // Extra arguments are refused only when the schema says false outright; if it then lists no
    // properties, any argument at all is unknown.
    if (additional != schema.end() && additional->is_boolean() && !additional->get<bool>()) {
        for (const auto& [key, value] : arguments.items()) {
            if (!have_properties || !properties->contains(key)) return "unknown argument: " + key;
        }
    }
    if (!have_properties) return std::nullopt;
    for (const auto& [name, property] : properties->items()) {
        auto given = arguments.find(name);
        if (given == arguments.end() || !property.is_object()) continue;
        auto type = property.find("type");
        if (type != property.end()) {
            // Stays true when type is neither a string nor an array, so such a property accepts
            // any type. In an array of types one match is enough.
            bool fits = true;
            if (type->is_string()) {
                fits = schema_type_matches(type->get_ref<const std::string&>(), *given);
            } else if (type->is_array()) {
                fits = false;
                for (const Json& one : *type) {
                    if (one.is_string() && schema_type_matches(one.get_ref<const std::string&>(), *given)) fits = true;
                }
            }
            if (!fits) return "argument " + name + " has the wrong type";
        }
        auto allowed = property.find("enum");
        if (allowed != property.end() && allowed->is_array()) {
            bool listed = false;
            for (const Json& candidate : *allowed) listed = listed || json_equal(candidate, *given);
            if (!listed) return "argument " + name + " is not one of the allowed values";
        }
    }
    return std::nullopt;
}

namespace {

asio::awaitable<DispatchResult> run_tool_call(const DispatchContext& context, const SurfaceGrants& grants,
                                              const ToolDef& tool, std::string name, Json arguments);

}  // namespace

// The context and the grants are taken by reference and are used after suspension, so the caller
// must keep both alive until the awaited call ends. The name and the arguments are owned by the
// coroutine frame.
asio::awaitable<DispatchResult> dispatch_tool_call(const DispatchContext& context, const SurfaceGrants& grants,
                                                   std::string name, Json arguments) {
    const ToolDef* found = find_tool(name);
    ToolAccess access = authorize_found_tool(grants, found);
    if (access != ToolAccess::Allowed) {
        // The activity ring gets the exact reason, while the caller gets the same unknown-tool
        // error for all three refusals and cannot tell an ungranted tool from one that does not
        // exist.
        record(context, name, false, access_reason(access));
        co_return DispatchError{kUnknownTool.code, std::string(kUnknownTool.message)};
    }
    const ToolDef& tool = *found;
    DispatchResult result = co_await run_tool_call(context, grants, tool, std::move(name), std::move(arguments));
    // Every failure of a tool with an output schema, wherever it arose.
    Json* answer = std::get_if<Json>(&result);
    if (answer && schemas_of(tool).output) {
        auto failed = answer->find("isError");
        if (failed != answer->end() && failed->is_boolean() && failed->get<bool>()) {
            *answer = failure_without_structured_content(std::move(*answer));
        }
    }
    co_return result;
}

namespace {

asio::awaitable<DispatchResult> run_tool_call(const DispatchContext& context, const SurfaceGrants& grants,
                                              const ToolDef& tool, std::string name, Json arguments) {
    // Counted before the arguments are looked at: a bad call still uses up the limit.
    if (context.rate_limiter) {
        if (auto refusal = context.rate_limiter->check(tool.surface, tool.writes, tool.destructive)) {
            record(context, name, false, "rate_limited");
            Json data = Json::object();
            data["retryAfterSeconds"] = refusal->retry_after_seconds;
            data["bucket"] = refusal->bucket;
            co_return tool_error_result("rate_limited",
                                        fmt::format("Rate limited; retry in {}s.", refusal->retry_after_seconds), data);
        }
    }

    const ParsedSchemas& schemas = schemas_of(tool);
    if (auto detail = check_call_arguments(schemas.input, arguments)) {
        record(context, name, false, "invalid_arguments");
        co_return tool_error_result("invalid_arguments", "Invalid arguments: " + *detail, Json::object());
    }
    auto scope = arguments.find("scope");
    if (scope != arguments.end() && scope->is_string() && !is_valid_scope(scope->get_ref<const std::string&>())) {
        record(context, name, false, "invalid_arguments");
        // kScopeText already begins with "Invalid arguments: ", so nothing is put in front of it.
        co_return tool_error_result("invalid_arguments", kScopeText, Json::object());
    }

    ToolAnswer answer;
    if (is_native(tool)) {
        if (context.native_tools) {
            NativeToolAnswer native = co_await context.native_tools->call(name, std::move(arguments));
            if (auto* value = std::get_if<Json>(&native)) {
                answer = ToolResultValue{std::move(*value)};
            } else if (auto& failure = std::get<NativeToolFailure>(native); failure.code) {
                // A native failure takes the same shape as one from the interface, so a single
                // branch below answers both. One without a code assigns nothing and ends as
                // not_ready.
                answer = ToolFailureObject{Json{{"error", *failure.code}, {"message", failure.message}}};
            }
        }
    } else if (context.forwarder) {
        answer = co_await context.forwarder->forward_tool_call_to_ui(name, std::move(arguments), context.caller);
    }

    // Reached when there is no handler or forwarder for the route, and also when the forwarder
    // gave up waiting, in which case the interface may already have received the call.
    if (std::holds_alternative<std::monostate>(answer)) {
        record(context, name, false, "not_ready");
        co_return tool_error_result("not_ready", kNotReadyText, Json::object());
    }
    // Allowed means that the tool was reached and answered; a failure it reports itself is still
    // recorded as allowed.
    record(context, name, true, std::nullopt);
    if (auto* failure = std::get_if<ToolFailureObject>(&answer)) {
        const Json& object = failure->error;
        std::string code = "tool_failed";
        std::string message(kToolFailedText);
        if (object.is_object()) {
            auto c = object.find("error");
            if (c != object.end() && c->is_string()) code = c->get<std::string>();
            auto m = object.find("message");
            if (m != object.end() && m->is_string()) message = m->get<std::string>();
        }
        // The object also goes in as data, so its other fields, such as message, reach the
        // structured content along with the code.
        co_return tool_error_result(code, message, object);
    }

    Json result = std::move(std::get<ToolResultValue>(answer).value);
    // Done before the schema check, so what is checked is the result without the labels, and the
    // declared schema must allow them to be absent.
    if (tool.name == "scopes_list") strip_scope_labels(grants, result);
    if (schemas.output) {
        if (auto mismatch = validate_tool_arguments(*schemas.output, result, "$")) {
            log::warn(kDispatchLog,
                      "[mcp] {}: the result did not match its declared outputSchema ({}); withheld rather than returned "
                      "as conforming",
                      name, *mismatch);
            // A second record for the same call, still allowed because the tool has run; only the
            // reason is new.
            record(context, name, true, "output_schema_mismatch");
            co_return tool_error_result("write_failed", kWithheldText, Json::object());
        }
    }
    co_return success_result(std::move(result));
}

}  // namespace

}  // namespace zolvet::mcp
