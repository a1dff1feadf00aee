/*
 * Turns one JSON-RPC message into either a reply with its HTTP status or a handover to a
 * notification stream. Session messages are checked for shape first, then ping and initialize are
 * answered on the spot, and the tool and resource methods go on to the shared method handlers.
 * Those reach tools only through the context's dispatch and wrap a success in the common result
 * envelope. The resource methods are built on ordinary tool calls, whose structured content they
 * reshape. What lasts beyond a message lives behind the context, such as the client table that
 * initialize writes to.
 */
#include "mcp/transport/jsonrpc_methods.h"

#include <algorithm>
#include <limits>

#include "core/uuid.h"
#include "mcp/errors.h"
#include "mcp/protocol/discover.h"
#include "mcp/protocol/validation.h"
#include "mcp/resources/resources.h"

namespace zolvet::mcp {
namespace asio = boost::asio;
namespace {

// Gives null both for a missing key and for a value that is not an object, so lookups need no type
// check first. The pointer goes into the given value and lasts only as long as that value stays
// unchanged.
const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

McpReply error_reply(std::uint16_t status, const Json& id, McpErrorCode error) {
    return {status, mcp_error_response(id, error), {}};
}

// Only a JSON boolean counts: the number 1 and the string "true" are not true here.
bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// The structured content of a successful tool result, or none for a failed
// call or one that reports isError.
std::optional<Json> structured_content(const DispatchResult& result) {
    const Json* value = std::get_if<Json>(&result);
    if (!value) return std::nullopt;
    if (is_true(member(*value, "isError"))) return std::nullopt;
    const Json* content = member(*value, "structuredContent");
    // A success without the key gives a JSON null, not an empty optional, so callers do not take
    // it for a failure: the list finds no arrays in it, and the read sends its dump, the text
    // "null".
    return content ? *content : Json(nullptr);
}

// Keeps the order of first sight: ["a","b"] followed by ["b","c"] gives ["a","b","c"]. Each call
// scans the whole list.
void append_unique(Json& list, const Json& value) {
    for (const auto& present : list) {
        if (json_equal(present, value)) return;
    }
    list.push_back(value);
}

// A missing or non-string name is passed on as an empty one for the dispatch to judge, and missing
// arguments become an empty object. Both are locals because the dispatch takes references and they
// must outlive its suspension. Only a DispatchError becomes a 400; a tool result that carries
// isError still goes out as a 200 result.
asio::awaitable<McpHttpOutcome> tools_call(const Json& id, const Json& params, const McpMethodContext& context) {
    const Json* given_name = member(params, "name");
    const Json* given_arguments = member(params, "arguments");
    const std::string name = given_name && given_name->is_string() ? given_name->get<std::string>() : std::string();
    const Json arguments = given_arguments ? *given_arguments : Json::object();
    DispatchResult result = co_await context.dispatch(name, arguments);
    if (auto* failure = std::get_if<DispatchError>(&result)) {
        co_return McpReply{400, mcp_error_response(id, failure->code, failure->message), {}};
    }
    co_return jsonrpc_result_response(id, std::move(std::get<Json>(result)), context.version);
}

McpHttpOutcome tools_list(const Json& id, const McpMethodContext& context) {
    Json tools = Json::array();
    if (context.listed_tools) {
        // The shared list is const, so it is copied before it goes into the answer. A null pointer
        // from the function leaves the list empty; it does not fall back to the registry.
        if (std::shared_ptr<const Json> listed = context.listed_tools()) tools = *listed;
    } else {
        for (const ToolDef& tool : tool_registry()) {
            if (context.listable && context.listable(tool)) tools.push_back(build_tool_definition(tool));
        }
    }
    Json result = Json::object();
    // Room for every key the answer gets: the ordered object copies its
    // entries when it grows, and the first is the whole list.
    result.get_ref<Json::object_t&>().reserve(8);
    result["tools"] = std::move(tools);
    mark_result_cacheable(result);
    return jsonrpc_result_response(id, std::move(result), context.version);
}

// At least one wish must be a real true, or the answer is 400: {"toolsListChanged": true,
// "resourcesListChanged": 1} asks for tools alone. A missing opener and an opener that gives
// nothing both end in 503. On success no reply is built here; the stream takes the request's id
// and the accepted wishes along.
McpHttpOutcome subscriptions_listen(const Json& id, const Json& params, const McpMethodContext& context) {
    const Json* wishes = member(params, "notifications");
    bool tools = wishes && is_true(member(*wishes, "toolsListChanged"));
    bool resources = wishes && is_true(member(*wishes, "resourcesListChanged"));
    if (!tools && !resources) return error_reply(400, id, kInvalidParams);
    std::optional<std::any> subscription = context.open_subscription ? context.open_subscription(tools, resources)
                                                                     : std::nullopt;
    if (!subscription) return error_reply(503, id, kNoSubscriptionStream);
    return McpStream{std::move(*subscription), id, tools, resources};
}

}  // namespace

// A UUID text has 36 characters; without its four hyphens 32 remain.
std::string new_session_id() {
    std::string id = new_uuid_v4();
    std::erase(id, '-');
    return id;
}

McpReply jsonrpc_result_response(const Json& id, Json result, std::string_view version) {
    // Keys can be added only to an object, so a result of another type, such as an array, is
    // wrapped as it is. resultType replaces one the tool may have set, while the tool's own _meta
    // is kept.
    if (result.is_object()) {
        result["resultType"] = "complete";
        if (!result.contains("_meta")) result["_meta"] = server_info_meta(version);
    }
    Json body = Json::object();
    body["jsonrpc"] = "2.0";
    body["id"] = id;
    body["result"] = std::move(result);
    return {200, std::move(body), {}};
}

asio::awaitable<McpHttpOutcome> handle_session_message(const Json& body, const std::string& revision,
                                                       const McpMethodContext& context) {
    const Json* method = member(body, "method");
    const Json* jsonrpc = member(body, "jsonrpc");
    // A body that is not an object, a batch array included, fails here too, since member finds
    // nothing in it. The id has not been looked at yet, so the error carries a null one.
    if (!method || !method->is_string() || !jsonrpc || !jsonrpc->is_string() ||
        jsonrpc->get_ref<const std::string&>() != "2.0") {
        co_return error_reply(400, nullptr, kInvalidRequest);
    }
    const Json* id = member(body, "id");
    // This follows the shape check, so a malformed notification gets 400 rather than 202. A
    // message without an id runs nothing, even if it names tools/call; an explicit "id": null
    // counts as an id and goes on.
    if (!id) co_return McpReply{202, {}, {}};  // the client's notifications are accepted and ignored
    const Json* given_params = member(body, "params");
    const Json params = given_params ? *given_params : Json::object();
    const std::string name = method->get<std::string>();

    if (name == "ping") {
        // Built by hand because jsonrpc_result_response would add resultType and _meta, and the
        // ping result must stay an empty object. The initialize answer below leaves them out in
        // the same way.
        Json answer = Json::object();
        answer["jsonrpc"] = "2.0";
        answer["id"] = *id;
        answer["result"] = Json::object();
        co_return McpReply{200, std::move(answer), {}};
    }
    if (name == "initialize") {
        Json result = Json::object();
        result["protocolVersion"] = revision;
        // Both flags are false, in line with the method list further down, which does not let
        // subscriptions/listen through on this path.
        result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}, {"resources", Json{{"listChanged", false}}}};
        Json server = Json::object();
        server["name"] = std::string(kServerName);
        server["version"] = context.version;
        result["serverInfo"] = std::move(server);
        result["instructions"] = std::string(mcp_instructions());
        Json answer = Json::object();
        answer["jsonrpc"] = "2.0";
        answer["id"] = *id;
        answer["result"] = std::move(result);
        std::string session = new_session_id();
        // The session id goes out in any case; without a table or a client name it is just not
        // remembered.
        if (context.sessions) {
            if (std::optional<std::string> client = client_info_name(params)) context.sessions->remember(session, *client);
        }
        co_return McpReply{200, std::move(answer), std::move(session)};
    }
    // Narrower than handle_jsonrpc_method: server/discover and subscriptions/listen get 404 on
    // this path, although that function knows them. A method added there must be named here as
    // well to reach session clients.
    if (name == "tools/list" || name == "tools/call" || name == "resources/list" || name == "resources/read") {
        const Json request_id = *id;
        co_return co_await handle_jsonrpc_method(name, request_id, params, context);
    }
    co_return error_reply(404, *id, kMethodNotFound);
}

asio::awaitable<McpHttpOutcome> handle_jsonrpc_method(const std::string& method, const Json& id, const Json& params,
                                                      const McpMethodContext& context) {
    if (method == "tools/call") co_return co_await tools_call(id, params, context);
    if (method == "tools/list") co_return tools_list(id, context);
    if (method == "resources/list") co_return co_await handle_resources_list(params, id, context);
    if (method == "resources/read") co_return co_await handle_resources_read(params, id, context);
    if (method == "server/discover") {
        co_return jsonrpc_result_response(id, mcp_discover_result(context.version), context.version);
    }
    if (method == "subscriptions/listen") co_return subscriptions_listen(id, params, context);
    co_return error_reply(404, id, kMethodNotFound);
}

asio::awaitable<McpHttpOutcome> handle_resources_list(const Json& params, const Json& id,
                                                      const McpMethodContext& context) {
    // The cursor is an offset into the merged list. A missing or non-string cursor starts at 0,
    // while a string that does not decode is refused with 400.
    std::uint64_t offset = 0;
    if (const Json* cursor = member(params, "cursor"); cursor && cursor->is_string()) {
        std::optional<std::uint64_t> decoded = base64url_decode(cursor->get_ref<const std::string&>());
        if (!decoded) co_return error_reply(400, id, kInvalidParams);
        offset = *decoded;
    }
    std::uint64_t page_size = kDefaultPageSize;
    if (const Json* size = member(params, "pageSize"); size && size->is_number_integer()) {
        // The unsigned test comes first because a value above the signed range would turn negative
        // in the signed read. So 0 becomes 1, 20 stays, 500 becomes 50, and -3 leaves the default
        // of 50.
        if (size->is_number_unsigned() || size->get<std::int64_t>() >= 0) {
            page_size = std::clamp<std::uint64_t>(size->get<std::uint64_t>(), 1, kDefaultPageSize);
        }
    }

    Json resources = Json::array();
    Json consulted = Json::array();
    Json unavailable = Json::array();
    const Json no_arguments = Json::object();
    // The fixed order puts documents before boards, and the cursor's offsets count along it. Each
    // name is a string held by the loop, so the reference given to the dispatch stays valid while
    // the call is suspended.
    for (const std::string tool : {"documents_tree", "boards_list"}) {
        DispatchResult listed_result = co_await context.dispatch(tool, no_arguments);
        std::optional<Json> content = structured_content(listed_result);
        // A failed tool is skipped and the other's entries still go out; if both fail, the answer
        // is a 200 with an empty list.
        if (!content) continue;
        if (const Json* listed = member(*content, "resources"); listed && listed->is_array()) {
            for (const auto& entry : *listed) resources.push_back(entry);
        }
        if (const Json* scopes = member(*content, "scopesConsulted"); scopes && scopes->is_array()) {
            for (const auto& scope : *scopes) append_unique(consulted, scope);
        }
        if (const Json* scopes = member(*content, "scopesUnavailable"); scopes && scopes->is_array()) {
            for (const auto& scope : *scopes) append_unique(unavailable, scope);
        }
    }

    const std::uint64_t total = resources.size();
    // Capping the start first keeps total - start from wrapping below zero. With 120 entries and
    // pages of 50, offset 50 gives entries 50 to 99 and a cursor for 100; offset 100 gives the
    // last 20 and no cursor; offset 500 gives an empty page.
    const std::uint64_t start = std::min(offset, total);
    const std::uint64_t length = std::min(page_size, total - start);
    Json page = Json::array();
    // Entries are moved out, so the gathered list must not be read after this; its size was taken
    // above.
    for (std::uint64_t i = start; i < start + length; ++i) page.push_back(std::move(resources[i]));
    Json result = Json::object();
    result["resources"] = std::move(page);
    result["scopesConsulted"] = std::move(consulted);
    result["scopesUnavailable"] = std::move(unavailable);
    if (start + length < total) result["nextCursor"] = base64url_encode(start + length);
    mark_result_cacheable(result);
    co_return jsonrpc_result_response(id, std::move(result), context.version);
}

asio::awaitable<McpHttpOutcome> handle_resources_read(const Json& params, const Json& id,
                                                      const McpMethodContext& context) {
    const Json* uri = member(params, "uri");
    std::optional<ResourceRef> ref = parse_resource_uri(uri && uri->is_string() ? uri->get_ref<const std::string&>() : "");
    if (!ref) co_return error_reply(400, id, kResourceNotFound);
    const bool document = ref->kind == ResourceKind::Documents;
    Json arguments = Json::object();
    arguments[document ? "document_id" : "board_id"] = ref->id;
    arguments["scope"] = ref->scope;
    const std::string tool = document ? "document_read" : "board_read";
    DispatchResult read_result = co_await context.dispatch(tool, arguments);
    std::optional<Json> content = structured_content(read_result);
    // Any failure of the tool is reported as a resource not found, and the dispatch's own code and
    // message are dropped.
    if (!content) co_return error_reply(400, id, kResourceNotFound);

    std::string text;
    // A string "text" is sent as given, even when empty. Otherwise the whole structured content
    // becomes the text, as JSON indented by two.
    if (const Json* given = member(*content, "text"); given && given->is_string()) {
        text = given->get<std::string>();
    } else {
        try {
            text = content->dump(2);
        } catch (const Json::exception&) {  // invalid UTF-8 in a string of the tool's answer
            text.clear();
        }
        // A dump that worked is never empty, so empty text here means that it threw.
        if (text.empty()) co_return error_reply(500, id, kInternalError);
    }
    const Json* note = member(*content, "agentNote");
    bool agent_note = note && note->is_boolean() && note->get<bool>();
    std::optional<std::int64_t> updated;
    if (const Json* at = member(*content, "updatedAt"); at && at->is_number_integer()) {
        // An unsigned value above the signed maximum would turn negative in the conversion, so it
        // is left out, as a non-integer is.
        if (!at->is_number_unsigned() || at->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            updated = at->get<std::int64_t>();
        }
    }
    Json entry = Json::object();
    // Rebuilt from the parsed parts, not echoed from the request.
    entry["uri"] = format_resource_uri(ref->kind, ref->scope, ref->id);
    entry["mimeType"] = document ? "text/markdown" : "application/json";
    entry["text"] = std::move(text);
    entry["annotations"] = resource_annotations(ref->kind, agent_note, updated);
    Json result = Json::object();
    result["contents"] = Json::array({std::move(entry)});
    // Cacheable like the lists: the 2026-07-28 client refuses a read result
    // without the cache fields, and session-era clients ignore them.
    mark_result_cacheable(result);
    co_return jsonrpc_result_response(id, std::move(result), context.version);
}

}  // namespace zolvet::mcp
