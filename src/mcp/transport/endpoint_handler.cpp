// The endpoint's side of the transport's request seam: asks for the
// request's context, binds the running server's objects (token hashes,
// activity stamps, client table, dispatch, subscriptions) into the
// endpoint's context, judges the head, takes a place in flight, reads the
// body, and writes the outcome or hands the connection to the notification
// stream.
#include <boost/asio/this_coro.hpp>

#include <memory>

#include "core/error.h"
#include "mcp/activity.h"
#include "mcp/errors.h"
#include "mcp/dispatch/dispatch.h"
#include "mcp/subscriptions/hub.h"
#include "mcp/subscriptions/stream.h"
#include "mcp/transport/endpoint.h"
#include "mcp/transport/request_handler.h"
#include "mcp/usage_tally.h"

namespace zolvet::mcp {
namespace asio = boost::asio;
namespace {

McpHttpAnswer http_answer(McpReply&& reply) {
    McpWireAnswer wire = wire_answer(std::move(reply));
    return McpHttpAnswer{wire.status, std::move(wire.headers), std::move(wire.body)};
}

asio::awaitable<DispatchResult> dispatch_call(std::shared_ptr<const RequestContext> context,
                                              std::optional<std::string> caller, std::string name, Json arguments) {
    const DispatchContext dispatch = dispatch_context_of(*context, std::move(caller));
    co_return co_await dispatch_tool_call(dispatch, context->grants, std::move(name), std::move(arguments));
}

EndpointContext endpoint_context_of(std::shared_ptr<const RequestContext> context, asio::any_io_executor executor) {
    EndpointContext endpoint;
    endpoint.port = context->port;
    endpoint.token_hash = context->token_hash;
    if (context->agent_tokens) {
        endpoint.other_hash_accepted = [tokens = context->agent_tokens](std::string_view hash) {
            return has_agent_token_hash(*tokens, hash);
        };
    }
    endpoint.stamp_contact = [activity = context->activity](bool accepted) {
        if (!activity) return;
        try {
            auto record = activity->lock();
            stamp_agent_contact(*record, accepted);
        } catch (const Error&) {  // a poisoned record: nothing is stamped and the request goes on
        }
    };
    endpoint.identify_client = [sessions = context->session_clients](const RequestHeaders& headers, const Json& body) {
        std::optional<std::string> label;
        if (auto found = identify_mcp_client(headers, body, sessions.get())) label = std::string(*found);
        record_tool_usage(headers, body, sessions.get());
        return label;
    };
    endpoint.methods = [context, executor](const std::optional<std::string>& label) {
        McpMethodContext methods;
        methods.version = context->version;
        methods.sessions = context->session_clients.get();
        methods.dispatch = [context, label](const std::string& name, const Json& arguments) {
            return dispatch_call(context, label, name, arguments);
        };
        methods.listable = [grants = context->grants](const ToolDef& tool) {
            return authorize_found_tool(grants, &tool) == ToolAccess::Allowed;
        };
        methods.listed_tools = [grants = context->grants] { return granted_tool_definitions(grants); };
        methods.open_subscription = [hub = context->subscriptions, executor](bool tools,
                                                                              bool resources) -> std::optional<std::any> {
            if (!hub) return std::nullopt;
            std::optional<Subscription> subscription = register_subscription(hub, executor, tools, resources);
            if (!subscription) return std::nullopt;
            return std::any(std::make_shared<Subscription>(std::move(*subscription)));
        };
        return methods;
    };
    return endpoint;
}

}  // namespace

asio::awaitable<void> handle_mcp_http_request(McpHttpExchange& exchange, const RequestContextFactory& contexts,
                                              const StopFlag& stop) {
    const McpHttpHead& head = exchange.head();
    McpHttpRequest request;
    request.method = head.method;
    request.path = request_path(head.target);
    request.headers = head.headers;
    // A declared length over the cap is judged with the head; a body that
    // grows past it only once it is read.
    request.too_large = head.content_length && *head.content_length > kMaxRequestBody;

    if (stop && stop->load()) {
        McpHttpAnswer stopping{503, {}, {}};
        co_await exchange.respond(std::move(stopping));
        co_return;
    }
    std::optional<RequestContext> built;
    if (contexts) built = co_await contexts();
    if (!built) {
        McpHttpAnswer unavailable{503, {}, {}};
        co_await exchange.respond(std::move(unavailable));
        co_return;
    }
    auto context = std::make_shared<const RequestContext>(std::move(*built));
    // Named before the call: GCC 12 destroys temporaries of a co_await
    // expression twice.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const EndpointContext endpoint = endpoint_context_of(context, executor);
    // Host, Origin and the token are judged from the head: a peer without
    // the token never holds a place in flight nor has its body waited for.
    if (std::optional<McpReply> refused = judge_mcp_request_head(request, endpoint)) {
        co_await exchange.respond(http_answer(std::move(*refused)));
        co_return;
    }
    if (!co_await exchange.enter_in_flight()) co_return;  // answered 503 over the cap
    McpBodyRead body = co_await exchange.read_body(kMaxRequestBody);
    if (body.outcome == McpBodyRead::Outcome::Failed) {
        McpHttpAnswer unreadable{400, {}, {}};
        co_await exchange.respond(std::move(unreadable));
        co_return;
    }
    request.too_large = body.outcome == McpBodyRead::Outcome::TooLarge;
    request.body = std::move(body.body);
    McpHttpOutcome outcome = co_await answer_judged_mcp_request(request, endpoint);

    if (auto* stream = std::get_if<McpStream>(&outcome)) {
        auto subscription = std::any_cast<std::shared_ptr<Subscription>>(std::move(stream->subscription));
        std::unique_ptr<RawConnectionWriter> writer = exchange.take_raw_writer();
        if (!writer) co_return;  // already answered: nothing to hand over (the subscription is released)
        Json id = std::move(stream->id);
        RequestContextFactory grants_reader = contexts;
        StopFlag stop_flag = stop;
        Subscription taken = std::move(*subscription);
        co_await subscriptions_listen_stream(std::move(writer), std::move(taken), std::move(id),
                                             stream->tools_list_changed, stream->resources_list_changed,
                                             std::move(grants_reader), std::move(stop_flag));
        co_return;
    }
    McpHttpAnswer answer = http_answer(std::move(std::get<McpReply>(outcome)));
    co_await exchange.respond(std::move(answer));
}

}  // namespace zolvet::mcp
