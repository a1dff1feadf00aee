/*
 * Runs one long-lived event stream as a coroutine and builds the JSON-RPC messages it sends. After
 * the head and the acknowledgement, each round waits for a wake-up token or the keep-alive timer,
 * asks for the current grants, and turns the listener's pending bits into events. A failed write
 * ends the stream at once, while a stop or the loss of read access leads to the final response.
 */
#include "mcp/subscriptions/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "mcp/transport/redacted_text.h"

namespace zolvet::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSubscriptionIdKey = "io.modelcontextprotocol/subscriptionId";

Json meta_of(const Json& id) {
    Json meta = Json::object();
    meta[kSubscriptionIdKey] = id;
    return meta;
}

// Either the hub or the server's own flag can end the stream, so both are looked at before and
// after each wait.
bool ended(const SubscriptionHub& hub, const StopFlag& stop) { return hub.stopping.load() || stop->load(); }

}  // namespace

std::string stream_event(const Json& message) {
    std::string out = "data: ";
    out += redacted_json_text(message);
    out += "\n\n";
    return out;
}

// A kind that was not asked for is left out of the object instead of being sent as false.
Json subscription_acknowledgement(const Json& id, bool tools, bool resources) {
    Json notifications = Json::object();
    if (tools) notifications["toolsListChanged"] = true;
    if (resources) notifications["resourcesListChanged"] = true;
    Json params = Json::object();
    params["_meta"] = meta_of(id);
    params["notifications"] = std::move(notifications);
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["method"] = "notifications/subscriptions/acknowledged";
    out["params"] = std::move(params);
    return out;
}

Json list_changed_notification(const Json& id, std::string_view method) {
    Json params = Json::object();
    params["_meta"] = meta_of(id);
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["method"] = method;
    out["params"] = std::move(params);
    return out;
}

// Carries the request's own `id` at the top level, which makes it the answer to that request; the
// notifications name the id only inside `_meta`.
Json subscription_final_response(const Json& id) {
    Json result = Json::object();
    result["resultType"] = "complete";
    result["_meta"] = meta_of(id);
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    out["result"] = std::move(result);
    return out;
}

asio::awaitable<void> subscriptions_listen_stream(std::unique_ptr<RawConnectionWriter> writer,
                                                  Subscription subscription, Json id, bool tools, bool resources,
                                                  RequestContextFactory contexts, StopFlag stop) {
    using namespace asio::experimental::awaitable_operators;
    // These references stay valid because `subscription` is a by-value parameter and lives in the
    // coroutine frame until the stream ends.
    SubscriptionHub& hub = subscription.hub();
    SubscriptionListener& listener = subscription.listener();
    std::string head(kStreamHead);
    if (!co_await writer->write_all(std::move(head))) co_return;
    std::string acknowledgement = stream_event(subscription_acknowledgement(id, tools, resources));
    if (!co_await writer->write_all(std::move(acknowledgement))) co_return;

    auto token = asio::as_tuple(asio::use_awaitable);
    asio::steady_timer keep_alive(co_await asio::this_coro::executor);
    while (!ended(hub, stop)) {
        // Rearmed in each round, so the interval is counted from the last wake-up or keep-alive.
        keep_alive.expires_after(hub.keep_alive_interval);
        // The first operation to finish cancels the other: index 0 is the channel, index 1 the
        // timer. With as_tuple an error arrives as a value instead of an exception.
        auto woken = co_await (subscription.wake_up().async_receive(token) || keep_alive.async_wait(token));
        if (ended(hub, stop)) break;

        bool documents = false;
        bool boards = false;
        // Grants are asked for again in each round, so access withdrawn while the stream is open
        // counts from the next wake-up. Without a context both stay false.
        if (std::optional<RequestContext> context = co_await contexts()) {
            documents = context->grants.of(McpSurface::Documents).read;
            boards = context->grants.of(McpSurface::Boards).read;
        }
        // A stream that only wants resource changes ends once neither list may be read.
        if (!tools && !(resources && (documents || boards))) break;

        std::vector<std::string> events;
        if (woken.index() == 0) {
            if (std::get<0>(std::get<0>(woken))) co_return;  // no sender left: nothing more to say
            // Takes and clears the bits in one step, so a change that lands afterwards stays for
            // the next round. Bits for lists that may not be read are dropped here.
            const std::uint8_t bits = listener.pending.exchange(0);
            if (tools && (bits & static_cast<std::uint8_t>(ListChange::ToolsList))) {
                events.push_back(stream_event(list_changed_notification(id, "notifications/tools/list_changed")));
            }
            const bool documents_changed = (bits & static_cast<std::uint8_t>(ListChange::Documents)) && documents;
            const bool boards_changed = (bits & static_cast<std::uint8_t>(ListChange::Boards)) && boards;
            // Both lists share one method: bits 6 with both readable give a single notification.
            if (resources && (documents_changed || boards_changed)) {
                events.push_back(stream_event(list_changed_notification(id, "notifications/resources/list_changed")));
            }
        } else {
            events.emplace_back(kKeepAlive);
        }
        for (std::string& event : events) {
            if (!co_await writer->write_all(std::move(event))) co_return;  // the agent has gone
        }
    }
    std::string final_event = stream_event(subscription_final_response(id));
    co_await writer->write_all(std::move(final_event));  // a failure here changes nothing
}

}  // namespace zolvet::mcp
