// One value handed from any thread to one waiting coroutine, with a time
// limit on the wait. The waiter holds no thread; dropping the slot wakes it
// with nothing. Used for answers to forwarded tool calls and for the reply
// of an agent terminal.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace zolvet::mcp {

template <class T>
class OneShot {
public:
    template <class Executor>
    explicit OneShot(const Executor& executor) : channel_(executor, 1) {}

    // False when a value is already waiting or the slot was dropped.
    bool deliver(T value) { return channel_.try_send(boost::system::error_code{}, std::move(value)); }
    // The waiter (now or later) gets nothing, even a value delivered before.
    void drop() { channel_.close(); }

    // The value, or nothing when the slot was dropped or `limit` passed
    // first. Must run on a strand: the losing wait is cancelled from the
    // winner's completion.
    boost::asio::awaitable<std::optional<T>> wait_for(std::chrono::steady_clock::duration limit) {
        using namespace boost::asio::experimental::awaitable_operators;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
        auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
        auto outcome = co_await (channel_.async_receive(token) || timer.async_wait(token));
        if (outcome.index() != 0) co_return std::nullopt;
        auto& [error, value] = std::get<0>(outcome);
        if (error) co_return std::nullopt;
        co_return std::move(value);
    }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)> channel_;
};

}  // namespace zolvet::mcp
