#include "net/websocket/commands.h"

#include "core/error.h"
#include "lib/app.h"
#include "net/websocket/connection.h"
#include "net/websocket/handshake_request.h"
#include "net/websocket/registry.h"

namespace zolvet::ws_client {
namespace {

// Checks the request, registers the connection and starts its coroutine;
// never waits on the network.
Json ws_connect(lib::Invocation& in) {
    auto id = in.arg<std::string>("id");
    auto url = in.arg<std::string>("url");
    auto headers = in.opt<HeaderFields>("headers").value_or(HeaderFields{});
    auto options = in.opt<WsOptions>("options").value_or(WsOptions{});
    if (id.empty()) throw Error("id is required");
    // Only a check here: the connection builds its request again.
    ws_handshake_request(url, headers);

    auto connection = std::make_shared<Connection>(in.app(), id, next_generation(),
                                                   Connection::Target{std::move(url), std::move(headers), options});
    try {
        register_connection(connection);
    } catch (const Error&) {
        // Unusable registry: nothing can reach this connection, so it
        // closes as soon as it is open.
        connection->post({WsCommand::Kind::Close, {}});
    }
    connection->start();
    return nullptr;
}

Json ws_send(lib::Invocation& in) {
    auto id = in.arg<std::string>("id");
    auto text = in.arg<std::string>("text");
    return post_to_connection(id, {WsCommand::Kind::Send, std::move(text)});
}

Json ws_close(lib::Invocation& in) {
    auto id = in.arg<std::string>("id");
    return post_to_connection(id, {WsCommand::Kind::Close, {}});
}

}  // namespace

void register_ws_commands(lib::CommandRegistry& commands) {
    commands.bind("ws_connect", &ws_connect);
    commands.bind("ws_send", &ws_send);
    commands.bind("ws_close", &ws_close);
}

void on_ws_exit(lib::App&) { abort_all_connections(); }

}  // namespace zolvet::ws_client
