// The common query layer: runs an executor's work (a coroutine that waits
// for a pooled connection without holding a thread, then blocks on the
// database workers) and waits, holding no thread, for whichever comes first:
// the work's end, the query's stop signal, or its time-out. Work that loses
// is abandoned: it runs to its end and its result (with the pooled
// connection it holds) is released there; nothing is sent to the database.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"
#include "core/runtime.h"
#include "db/common/database_workers.h"
#include "db/common/query_registry.h"

namespace zolvet::db_common {

inline constexpr std::string_view kStoppedWaiting = "Stopped waiting for this query. The server may still be running it.";

inline std::string timed_out_text(std::uint64_t timeout_ms) {
    return fmt::format(
        "Stopped waiting after {} ms. The server may still be running this query \u2014 raise or clear the timeout in "
        "Settings if it needs longer.",
        timeout_ms);
}

namespace detail {

template <class T>
struct RaceOutcome {
    std::optional<T> value;
    std::string error;
};

// Whoever sends first decides; later sends find the channel full or closed
// and their outcome is dropped where it was made.
template <class T>
using RaceChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                       std::shared_ptr<RaceOutcome<T>>)>;

template <class T>
void send_error(RaceChannel<T>& channel, std::string text) {
    auto outcome = std::make_shared<RaceOutcome<T>>();
    outcome->error = std::move(text);
    channel.try_send(boost::system::error_code{}, std::move(outcome));
}

// The job's outcome goes to the race's channel; a foreign exception of the
// work reads "<operation> task failed: ...".
template <class T>
boost::asio::awaitable<void> run_race_job(
    std::shared_ptr<RaceChannel<T>> channel,
    std::shared_ptr<std::pair<std::function<boost::asio::awaitable<T>()>, std::string>> job) {
    auto outcome = std::make_shared<RaceOutcome<T>>();
    try {
        outcome->value.emplace(co_await job->first());
    } catch (const Error& e) {
        outcome->error = e.text();
    } catch (const std::exception& e) {
        outcome->error = task_failed(job->second, e);
    } catch (...) {
        outcome->error = task_failed(job->second, "unknown error");
    }
    channel->try_send(boost::system::error_code{}, std::move(outcome));
}

// In the database workers' lane named by the operation.
template <class T>
boost::asio::awaitable<T> run_blocking_job(std::string operation, std::function<T()> work) {
    co_return co_await on_database_workers(operation, operation, work);
}

}  // namespace detail

// Blocking work as a race job: it runs on the database workers.
template <class T>
std::function<boost::asio::awaitable<T>()> blocking_job(std::string operation, std::function<T()> work) {
    return [operation = std::move(operation), work = std::move(work)] {
        return detail::run_blocking_job<T>(operation, work);
    };
}

// Races `work` (run on the database workers) against `stop` (when given) and a
// timer of `timeout` (when given). Answers the work's value; throws Error
// with the work's error text, `stop_text` or `timeout_text`. `operation`
// names a foreign exception of the work ("<operation> task failed: ...").
// With `stop_key`, the signal is registered under it once it is listened
// to (so no stop is lost) and removed when the wait ends.
template <class T>
boost::asio::awaitable<T> race_job(Runtime& runtime, std::string operation,
                                   std::function<boost::asio::awaitable<T>()> work, std::shared_ptr<StopSignal> stop,
                                   std::string stop_text, std::optional<std::chrono::milliseconds> timeout,
                                   std::string timeout_text, std::optional<std::string> stop_key = std::nullopt) {
    namespace asio = boost::asio;
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<detail::RaceChannel<T>>(executor, 1);

    std::optional<std::uint64_t> listener;
    if (stop) {
        auto text = std::make_shared<const std::string>(std::move(stop_text));
        listener = stop->listen([channel, text] { detail::send_error<T>(*channel, *text); });
    }
    if (stop && stop_key) register_stop_signal(*stop_key, stop);
    QueryStopGuard guard(stop ? std::move(stop_key) : std::nullopt);
    std::shared_ptr<asio::steady_timer> timer;
    if (timeout) {
        timer = std::make_shared<asio::steady_timer>(runtime.io(), *timeout);
        auto text = std::make_shared<const std::string>(std::move(timeout_text));
        timer->async_wait([channel, timer, text](boost::system::error_code ec) {
            if (!ec) detail::send_error<T>(*channel, *text);
        });
    }
    // Tear-down in this order whatever happens: the timer, the listener, the
    // channel (a late sender then drops its outcome), then the registration.
    struct TearDown {
        std::shared_ptr<asio::steady_timer>& timer;
        std::shared_ptr<StopSignal>& stop;
        std::optional<std::uint64_t>& listener;
        std::shared_ptr<detail::RaceChannel<T>>& channel;
        ~TearDown() {
            if (timer) timer->cancel();
            if (stop && listener) stop->unlisten(*listener);
            channel->close();
        }
    } tear_down{timer, stop, listener, channel};

    // The work and its name live on the heap: abandoned work outlives this
    // frame. The runtime tracks it, so the exit waits for it.
    auto job = std::make_shared<std::pair<std::function<asio::awaitable<T>()>, std::string>>(std::move(work),
                                                                                             std::move(operation));
    runtime.spawn_coroutine(detail::run_race_job<T>(channel, job));

    std::shared_ptr<detail::RaceOutcome<T>> outcome = co_await channel->async_receive(asio::use_awaitable);
    if (!outcome->value) throw Error(std::move(outcome->error));
    co_return std::move(*outcome->value);
}

// The same race for blocking work, run on the database workers.
template <class T>
boost::asio::awaitable<T> race_blocking(Runtime& runtime, std::string operation, std::function<T()> work,
                                        std::shared_ptr<StopSignal> stop, std::string stop_text,
                                        std::optional<std::chrono::milliseconds> timeout, std::string timeout_text,
                                        std::optional<std::string> stop_key = std::nullopt) {
    std::function<boost::asio::awaitable<T>()> job = blocking_job<T>(operation, std::move(work));
    co_return co_await race_job<T>(runtime, std::move(operation), std::move(job), std::move(stop),
                                   std::move(stop_text), timeout, std::move(timeout_text), std::move(stop_key));
}

// The query commands' race: the stop signal is registered under the query
// key (when the call has one) before the work starts, and removed when the
// wait ends; a time-out of 0 or none means no time limit.
template <class T>
boost::asio::awaitable<T> race_query_job(Runtime& runtime, std::string operation, std::string_view extension_id,
                                         const std::optional<std::string>& query_id,
                                         std::optional<std::uint64_t> timeout_ms,
                                         std::function<boost::asio::awaitable<T>()> work) {
    auto signal = std::make_shared<StopSignal>();
    std::optional<std::chrono::milliseconds> timeout;
    std::string timeout_text;
    if (timeout_ms && *timeout_ms > 0) {
        // Beyond what a timer can hold, the limit is never reached.
        constexpr std::uint64_t kLongest = 1ull << 40;
        timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*timeout_ms, kLongest)));
        timeout_text = timed_out_text(*timeout_ms);
    }
    std::string stopped_text(kStoppedWaiting);
    std::optional<std::string> key = query_key(extension_id, query_id);
    co_return co_await race_job<T>(runtime, std::move(operation), std::move(work), signal, std::move(stopped_text),
                                   timeout, std::move(timeout_text), std::move(key));
}

// race_query_job for blocking work, run on the database workers.
template <class T>
boost::asio::awaitable<T> race_query(Runtime& runtime, std::string operation, std::string_view extension_id,
                                     const std::optional<std::string>& query_id,
                                     std::optional<std::uint64_t> timeout_ms, std::function<T()> work) {
    std::function<boost::asio::awaitable<T>()> job = blocking_job<T>(operation, std::move(work));
    co_return co_await race_query_job<T>(runtime, std::move(operation), extension_id, query_id, timeout_ms,
                                         std::move(job));
}

}  // namespace zolvet::db_common
