// The shared asynchronous runtime: a worker pool on which command tasks and
// their coroutines run, a larger pool for blocking work (files, databases,
// libssh2, libgit2), and an io_context with its own threads for timers and
// our network code. A coroutine that waits (on the blocking pool, a socket or
// a timer) holds no thread while it waits. Created once at start-up;
// shutdown() waits for every task it started.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace zolvet {

struct RuntimeOptions {
    unsigned workers = 0;         // 0: one per hardware thread
    unsigned blocking = 64;
    unsigned io_threads = 2;
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    // Starts a task on the worker pool. The runtime tracks it so shutdown()
    // can wait; the caller keeps no handle. An exception escaping the task is
    // logged and swallowed: a task never takes the process down.
    void spawn(std::function<void()> task);

    // Runs `work` on the blocking pool; the awaiting coroutine is suspended
    // (holding no thread) until it is done, then resumes on its own executor.
    // An Error passes through unchanged; any other exception becomes
    // Error("<operation> task failed: <what>").
    //
    // Not a coroutine itself: `work` is moved straight into the operation.
    // (GCC 12 destroys a lambda passed as a prvalue to a coroutine parameter
    // twice, so the work never passes through one.)
    template <class F>
    auto blocking(std::string_view operation, F&& work) -> boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
        return on_blocking_pool(std::string(operation), std::decay_t<F>(std::forward<F>(work)));
    }

    // The same for a thread that is not a coroutine: it waits for the result.
    template <class F>
    auto blocking_wait(std::string_view operation, F&& work) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        std::packaged_task<R()> task(std::forward<F>(work));
        auto result = task.get_future();
        boost::asio::post(blocking_pool_, [&task] { task(); });
        try {
            return result.get();
        } catch (const Error&) {
            throw;
        } catch (const std::exception& e) {
            throw Error(task_failed(operation, e));
        } catch (...) {
            throw Error(task_failed(operation, "unknown error"));
        }
    }

    // Starts a coroutine on the worker pool. Tracked like spawn(); an
    // exception escaping it is logged. With a slot, emitting the slot's
    // signal cancels the coroutine's current wait.
    void spawn_coroutine(boost::asio::awaitable<void> task);
    void spawn_coroutine(boost::asio::awaitable<void> task, boost::asio::cancellation_slot slot);

    // The executor command coroutines run on.
    boost::asio::thread_pool::executor_type worker_executor() { return worker_pool_.get_executor(); }

    // Fire-and-forget blocking work (tracked like spawn()).
    void spawn_blocking(std::function<void()> work);

    // Starts `task` on the worker pool once `delay` has passed, without
    // holding a thread while it waits. Tracked like spawn() from this call
    // on, so shutdown() waits for the delay and the task.
    void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

    boost::asio::io_context& io() { return io_; }
    boost::asio::thread_pool& workers() { return worker_pool_; }

    // Waits until every spawned task has finished, then stops the pools.
    // Idempotent.
    void shutdown();
    // Tasks spawned and not yet finished.
    std::size_t running_tasks() const;

private:
    void started();
    void finished();

    // The exception of a failed `work` as the awaiting coroutine sees it:
    // an Error as it is, anything else as "<operation> task failed: <what>".
    static std::exception_ptr translated_failure(const std::string& operation) {
        try {
            throw;
        } catch (const Error&) {
            return std::current_exception();
        } catch (const std::exception& e) {
            return std::make_exception_ptr(Error(task_failed(operation, e)));
        } catch (...) {
            return std::make_exception_ptr(Error(task_failed(operation, "unknown error")));
        }
    }

    // Posts `work` to the blocking pool and completes, on the awaiting
    // coroutine's executor, with its failure or its value.
    template <class F>
    auto on_blocking_pool(std::string operation, F work) {
        using R = std::invoke_result_t<F&>;
        namespace asio = boost::asio;
        if constexpr (std::is_void_v<R>) {
            return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
                [this](auto handler, std::string operation, F work) {
                    auto resume = asio::make_work_guard(asio::get_associated_executor(handler));
                    asio::post(blocking_pool_, [handler = std::move(handler), operation = std::move(operation),
                                                work = std::move(work), resume = std::move(resume)]() mutable {
                        std::exception_ptr failure;
                        try {
                            work();
                        } catch (...) {
                            failure = translated_failure(operation);
                        }
                        asio::post(resume.get_executor(), [handler = std::move(handler), failure]() mutable {
                            std::move(handler)(failure);
                        });
                    });
                },
                asio::use_awaitable, std::move(operation), std::move(work));
        } else {
            return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
                [this](auto handler, std::string operation, F work) {
                    auto resume = asio::make_work_guard(asio::get_associated_executor(handler));
                    asio::post(blocking_pool_, [handler = std::move(handler), operation = std::move(operation),
                                                work = std::move(work), resume = std::move(resume)]() mutable {
                        std::exception_ptr failure;
                        std::optional<R> value;
                        try {
                            value.emplace(work());
                        } catch (...) {
                            failure = translated_failure(operation);
                        }
                        asio::post(resume.get_executor(),
                                   [handler = std::move(handler), failure, value = std::move(value)]() mutable {
                                       if (value) std::move(handler)(failure, std::move(*value));
                                       else std::move(handler)(failure, R{});
                                   });
                    });
                },
                asio::use_awaitable, std::move(operation), std::move(work));
        }
    }

    boost::asio::thread_pool worker_pool_;
    boost::asio::thread_pool blocking_pool_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> io_guard_;
    std::vector<std::thread> io_threads_;

    mutable std::mutex mu_;  // guards running_ and stopped_
    std::condition_variable idle_;
    std::size_t running_ = 0;
    bool stopped_ = false;
};

}  // namespace zolvet
