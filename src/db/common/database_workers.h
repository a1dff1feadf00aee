// The database clients' own threads, in lanes. SQLite, libmariadb and
// libpq calls block; they run here rather than on the runtime's shared
// blocking pool, so however many queries wait on a busy database, the
// account database, files and terminals never wait behind them. Each lane
// is the work of one key (an engine's connection key, or one stop of a
// query) and runs at most kLaneThreads calls at once; more wait in that
// lane's line, so no key takes the threads another key or a stop needs.
// Threads start when a lane has room and none is idle, and leave after 10 s
// idle. Waiting for a pooled connection holds no thread at all
// (Pool::async_acquire). Joined at exit, after the runtime has waited for
// every task that used them. Any thread.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/context_hold.h"
#include "core/error.h"

namespace zolvet::db_common {

// At most this many calls of one lane block at the same time: a pool's five
// connections and one more (a check, an open or a close beside them).
inline constexpr unsigned kLaneThreads = 6;
// All lanes together, the backstop of the thread count.
inline constexpr unsigned kDatabaseWorkerThreads = 512;

// One call for a lane; move-only callables are fine. It must not throw.
class DatabaseJob {
public:
    template <class F>
    explicit DatabaseJob(F work) : work_(std::make_unique<Of<F>>(std::move(work))) {}
    void operator()() { work_->run(); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Of final : Base {
        explicit Of(F f) : work(std::move(f)) {}
        void run() override { work(); }
        F work;
    };
    std::unique_ptr<Base> work_;
};

// Queues `job` in `lane`; it runs as soon as the lane has room.
void post_to_database_lane(std::string_view lane, DatabaseJob job);

// Calls of `lane` running now.
std::size_t database_lane_running_for_test(std::string_view lane);

// Runs `work` in the database workers' `lane`; the awaiting coroutine holds no
// thread meanwhile and resumes on its own executor with the value, or with
// the failure (an Error as it is, any other exception as "<operation> task
// failed: <what>"). Not a coroutine itself, and it takes `work` by
// reference: GCC 12 destroys twice a temporary with a destructor inside a
// co_await expression, so callers pass a named lambda (copied or moved in
// here) and a string view.
template <class G>
auto on_database_workers(std::string_view lane_name, std::string_view operation_name, G&& given) {
    using F = std::decay_t<G>;
    using R = std::invoke_result_t<F&>;
    std::string operation(operation_name);
    std::string lane(lane_name);
    F work(std::forward<G>(given));
    namespace asio = boost::asio;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    auto initiate = [](auto handler, std::string lane, std::string operation, F work) {
        auto resume = make_resume_guard(asio::get_associated_executor(handler));
        post_to_database_lane(lane, DatabaseJob([handler = std::move(handler), operation = std::move(operation),
                                                 work = std::move(work), resume = std::move(resume)]() mutable {
            std::exception_ptr failure;
            std::optional<Value> value;
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                    value.emplace();
                } else {
                    value.emplace(work());
                }
            } catch (...) {
                failure = current_failure_as_error(operation);
            }
            // The work (and what it holds, such as a pooled connection) is
            // released here, on a database thread.
            { F done = std::move(work); }
            asio::post(resume.get_executor(), [handler = std::move(handler), failure, value = std::move(value)]() mutable {
                if constexpr (std::is_void_v<R>) {
                    std::move(handler)(failure);
                } else if (value) {
                    std::move(handler)(failure, std::move(*value));
                } else {
                    std::move(handler)(failure, R{});
                }
            });
        }));
    };
    if constexpr (std::is_void_v<R>) {
        return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
            std::move(initiate), asio::use_awaitable, std::move(lane), std::move(operation), std::move(work));
    } else {
        return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
            std::move(initiate), asio::use_awaitable, std::move(lane), std::move(operation), std::move(work));
    }
}

}  // namespace zolvet::db_common
