/*
 * Sends a tool call to the interface as an mcp:request event and waits for the answer that comes
 * back under the same request id. The forwarder stores a one-shot slot in PendingCalls and awaits
 * it; deliver_tool_answer finds the slot by id, takes it out and fills it. Each entry also keeps
 * the account that was open when the call was made, so an answer arriving under another account is
 * dropped.
 */
#include "mcp/dispatch/forwarder.h"

#include <boost/asio/this_coro.hpp>

#include "core/error.h"
#include "core/log.h"
#include "lib/app.h"
#include "sync/db/sync_db.h"

namespace zolvet::mcp {

namespace asio = boost::asio;

std::optional<std::string> account_open_now(lib::App& app) noexcept {
    auto db = app.state<sync::SyncDb>();
    return db ? sync::current_sync_account(*db) : std::nullopt;
}

void PendingCalls::drop_all() {
    std::map<std::uint64_t, Waiting> dropped;
    try {
        auto calls = calls_.lock();
        dropped.swap(*calls);
    } catch (const Error&) {
        return;  // poisoned: nothing can be trusted in it
    }
    for (auto& [id, waiting] : dropped) waiting.slot->drop();
}

std::uint64_t PendingCalls::add(Slot slot, std::optional<std::string> account) {
    // The counter is locked before the table; other code taking both must keep this order, or the
    // two can deadlock.
    auto counter = next_id_.lock();
    auto calls = calls_.lock();
    std::uint64_t id = (*counter)++;
    (*calls)[id] = Waiting{std::move(slot), std::move(account)};
    return id;
}

std::size_t PendingCalls::size_for_test() { return calls_.lock()->size(); }

void deliver_tool_answer(PendingCalls& pending, std::uint64_t request_id, bool ok, std::optional<Json> result,
                         std::optional<Json> error, const std::optional<std::string>& open_account) {
    PendingCalls::Waiting waiting;
    {
        auto calls = pending.lock();
        auto it = calls->find(request_id);
        // An id that was answered before, timed out or was dropped has no entry, so a late or
        // repeated answer does nothing.
        if (it == calls->end()) return;
        waiting = std::move(it->second);
        calls->erase(it);
    }
    PendingCalls::Slot& slot = waiting.slot;
    // Two empty accounts are equal, so a call made with none open is answered while none is open.
    if (waiting.account != open_account) {
        slot->drop();
        return;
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
        // Stored before the event is sent, since an answer may come at once and needs its entry to
        // be found.
        id = pending_->add(slot, account_open_now(*app_));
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
        // An answered call has already left the table, so this removes the entry of one that ran
        // out of time.
        auto calls = pending_->lock();
        auto it = calls->find(id);
        if (it != calls->end() && it->second.slot == slot) calls->erase(it);
    } catch (const Error&) {
        // Poisoned: the entry stays; a late answer to it finds nobody waiting.
    }
    if (!answer) co_return std::monostate{};
    co_return std::move(*answer);
}

}  // namespace zolvet::mcp
