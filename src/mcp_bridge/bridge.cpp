/*
 * Carries JSON-RPC messages from standard input to the endpoint over HTTP and writes the answers
 * to standard output, one per line. run_bridge settles help, the endpoint check, the token and
 * libcurl before the loop starts. The loop then takes one line at a time and reads the next only
 * after a plain answer has been written, while event streams are relayed on detached threads.
 * Those threads share the output writer with the main thread.
 */
#include "mcp_bridge/bridge.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/process_signals.h"
#include "core/utf8_check.h"
#include "mcp_bridge/arguments.h"
#include "mcp_bridge/errors.h"
#include "mcp_bridge/event_stream.h"
#include "mcp_bridge/routing.h"

namespace zolvet::mcp_bridge {

namespace {

void write_stderr(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::optional<Json> parse_message(std::string_view text) {
    try {
        return parse_request_json(text).value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

bool forward_message(BridgeContext& context, std::string_view text, const Json& message) {
    MessageFields fields = message_fields(message);
    // The method alone picks the client: a subscription may wait without limit for its head, other
    // messages get the request client's time limits.
    const ClientConfig& client =
        fields.method == "subscriptions/listen" ? context.stream_client : context.request_client;
    Headers headers = request_headers(fields, context.token, context.client_name.get());
    if (!context.host.empty()) headers.emplace_back("Host", context.host);
    std::unique_ptr<Exchange> exchange;
    std::optional<AnswerHead> head = Exchange::send(client, context.url, headers, text, exchange);
    if (!head) {
        return write_message_line(*context.out, jsonrpc_error_line(answer_id(fields), kBridgeErrorCode, kNotRunning));
    }
    // The answer's type decides here, not the method, so a stream can also arrive on the request
    // client; each read then keeps that client's limit.
    if (head->content_type && is_event_stream(*head->content_type)) {
        // The relay owns the open answer from here; nobody waits for it.
        std::shared_ptr<Exchange> stream(std::move(exchange));
        // The thread is detached and can outlive this call and the context, so it holds its own
        // exchange, writer and id instead of references.
        std::thread([stream, out = context.out, id = answer_id(fields)] {
            pump_event_stream(*stream, *out, id);
        }).detach();
        return true;
    }
    std::optional<std::string> text_of_body;
    if (std::optional<std::string> bytes = exchange->read_all()) {
        text_of_body = body_text(*bytes, head->content_type.value_or(""));
    }
    std::optional<std::string> line = plain_answer_line(head->status, text_of_body, fields);
    // No line means there is nothing to write, which counts as success and keeps the loop running.
    if (!line) return true;
    return write_message_line(*context.out, *line);
}

void run_message_loop(BridgeContext& context, LineReader& input) {
    while (std::optional<std::string> line = input.next()) {
        std::string_view text = message_text(*line);
        if (text.empty()) continue;
        std::optional<Json> message = parse_message(text);
        if (!message) {
            if (!write_message_line(*context.out, jsonrpc_error_line(nullptr, kParseErrorCode, kParseError))) return;
            continue;
        }
        // Stored before forwarding, so the headers of the announcing message are already built
        // with the name.
        if (std::optional<std::string> name = announced_client_name(*message)) {
            context.client_name.store(std::move(*name));
        }
        if (!forward_message(context, text, *message)) return;
    }
}

int run_bridge(std::span<const std::string> args) {
    // A closed output must come back as a failed write, not end the process.
    ignore_write_signals();
    BridgeArguments parsed = parse_bridge_arguments(args);
    if (parsed.help) {
        write_stderr(usage_text());
        return 0;
    }
    if (!is_allowed_endpoint(parsed.url)) {
        write_stderr(endpoint_refusal_text(parsed.url));
        return 2;
    }
    BridgeContext context;
    // Must be taken before the next line moves the URL away.
    context.host = host_header_of(parsed.url);
    context.url = std::move(parsed.url);
    if (const char* token = std::getenv("ZOLVET_MCP_TOKEN"); token && is_valid_utf8(token)) context.token = token;
    if (std::optional<std::string> failure = init_http_clients()) {
        write_stderr("zolvet-mcp-bridge: could not build an HTTP client: " + *failure + "\n");
        return 1;
    }
    context.request_client = request_client();
    context.stream_client = stream_client();
    context.out = std::make_shared<OutputWriter>(STDOUT_FILENO);
    LineReader input([](char* buffer, std::size_t size) { return ::read(STDIN_FILENO, buffer, size); });
    run_message_loop(context, input);
    context.out->close();
    return 0;
}

}  // namespace zolvet::mcp_bridge
