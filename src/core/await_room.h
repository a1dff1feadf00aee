// Waits until the reader of events has room (see Emitter::has_room):
// await_room without a thread, for a coroutine on a strand or a
// single-threaded io_context (a terminal cancellation ends the wait);
// wait_for_room on a reader's own thread (its stop request ends the wait).
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/emitter.h"

namespace zolvet {

// Completes with no error once there is room, with operation_aborted when
// cancelled first; the handler always runs on its own executor, never
// inside this call.
template <class CompletionToken>
auto async_wait_for_room(Emitter& emitter, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [&emitter](auto handler) {
            using Handler = decltype(handler);
            struct Waiter {
                std::mutex mu;  // guards handler
                std::optional<Handler> handler;
                void complete(boost::system::error_code ec) {
                    std::optional<Handler> taken;
                    {
                        std::lock_guard<std::mutex> lock(mu);
                        if (!handler) return;
                        taken.emplace(std::move(*handler));
                        handler.reset();
                    }
                    auto executor = boost::asio::get_associated_executor(*taken);
                    boost::asio::post(executor, boost::asio::append(std::move(*taken), ec));
                }
            };
            auto waiter = std::make_shared<Waiter>();
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            waiter->handler.emplace(std::move(handler));
            if (slot.is_connected()) {
                slot.assign([waiter](boost::asio::cancellation_type) {
                    waiter->complete(boost::asio::error::operation_aborted);
                });
            }
            emitter.when_room([waiter] { waiter->complete({}); });
        },
        token);
}

// Returns once there is room, or when the wait is cancelled.
inline boost::asio::awaitable<void> await_room(Emitter& emitter) {
    if (emitter.has_room()) co_return;
    boost::system::error_code ec;
    co_await async_wait_for_room(emitter, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Blocks the calling thread until there is room or `stop` is requested.
inline void wait_for_room(Emitter& emitter, std::stop_token stop) {
    if (emitter.has_room()) return;
    struct State {
        std::mutex mu;  // guards ready
        std::condition_variable_any cv;
        bool ready = false;
    };
    auto state = std::make_shared<State>();
    emitter.when_room([state] {
        {
            std::lock_guard<std::mutex> lock(state->mu);
            state->ready = true;
        }
        state->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->mu);
    state->cv.wait(lock, stop, [&] { return state->ready; });
}

}  // namespace zolvet
