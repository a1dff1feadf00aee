#include "mcp/dispatch/forwarder.h"

#include <boost/asio/this_coro.hpp>

#include "core/error.h"
#include "core/log.h"
#include "lib/app.h"

namespace zolvet::mcp {

namespace asio = boost::asio;

void PendingCalls::drop_all() {
    std::map<std::uint64_t, Slot> dropped;
    try {
        auto calls = calls_.lock();
        dropped.swap(*calls);
    } catch (const Error&) {
        return;  // poisoned: nothing can be trusted in it
    }
    for (auto& [id, slot] : dropped) slot->drop();
}

std::uint64_t PendingCalls::add(Slot slot) {
    auto counter = next_id_.lock();
    auto calls = calls_.lock();
    std::uint64_t id = (*counter)++;
    (*calls)[id] = std::move(slot);
    return id;
}

std::size_t PendingCalls::size_for_test() { return calls_.lock()->size(); }

void deliver_tool_answer(PendingCalls& pending, std::uint64_t request_id, bool ok, std::optional<Json> result,
                         std::optional<Json> error) {
    PendingCalls::Slot slot;
    {
        auto calls = pending.lock();
        auto it = calls->find(request_id);
        if (it == calls->end()) return;
        slot = std::move(it->second);
        calls->erase(it);
    }
    if (ok) {
        slot->deliver(ToolResultValue{result ? std::move(*result) : Json(nullptr)});
    } else {
        slot->deliver(ToolFailureObject{error ? std::move(*error) : Json{{"error", "tool_failed"}}});
    }
}

ToolCallForwarder::ToolCallForwarder(lib::App& app, std::shared_ptr<PendingCalls> pending,
                                     std::chrono::milliseconds timeout)
    : app_(&app), pending_(std::move(pending)), timeout_(timeout) {}

asio::awaitable<ToolAnswer> ToolCallForwarder::forward_tool_call_to_ui(std::string tool, Json args,
                                                                       std::optional<std::string> caller) {
    auto slot = std::make_shared<OneShot<ToolAnswer>>(co_await asio::this_coro::executor);
    std::uint64_t id = 0;
    try {
        id = pending_->add(slot);
    } catch (const Error&) {
        co_return std::monostate{};  // a poisoned counter or table: not ready
    }

    Json payload = Json::object();
    payload["reqId"] = id;
    payload["tool"] = tool;
    payload["args"] = std::move(args);
    payload["caller"] = caller ? Json{{"agent", *caller}} : Json(nullptr);
    try {
        app_->emit("mcp:request", payload);
    } catch (const std::exception& e) {
        // The wait below then ends at the time limit.
        log::debug("app_lib::mcp", "mcp: could not emit mcp:request: {}", e.what());
    }

    std::optional<ToolAnswer> answer = co_await slot->wait_for(timeout_);
    try {
        auto calls = pending_->lock();
        auto it = calls->find(id);
        if (it != calls->end() && it->second == slot) calls->erase(it);
    } catch (const Error&) {
        // Poisoned: the entry stays; a late answer to it finds nobody waiting.
    }
    if (!answer) co_return std::monostate{};
    co_return std::move(*answer);
}

}  // namespace zolvet::mcp
