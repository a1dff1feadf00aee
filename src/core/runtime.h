// The shared asynchronous runtime: a worker pool on which command tasks and
// their coroutines run, a larger pool for blocking work (files, databases,
// libssh2, libgit2), and an io_context with its own threads for timers and
// our network code. A coroutine that waits (on the blocking pool, a socket or
// a timer) holds no thread while it waits. Created once at start-up;
// shutdown() waits for every task it started.
//
// Every coroutine task runs on a strand of its own over the worker pool, so
// a race of two awaitables (`||`, `&&`) or a cancellation slot inside it is
// never entered from two threads at once. Threads follow the work: the
// worker pool starts small and grows while tasks queue up, the blocking pool
// starts a thread only for a job that finds none idle, and its idle threads
// leave. When the last task ends, freed memory goes back to the system.
#pragma once

#include <boost/asio/any_io_executor.hpp>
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
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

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

#include "core/blocking_pool.h"
#include "core/context_hold.h"
#include "core/error.h"

namespace zolvet {

struct RuntimeOptions {
    unsigned workers = 0;         // most worker threads; 0: one per hardware thread
    unsigned blocking = 64;       // most blocking threads
    unsigned io_threads = 2;
    std::chrono::milliseconds blocking_idle_limit{10'000};  // an idle blocking thread leaves after this
};

// The defaults, with the worker bound taken from ZOLVET_WORKER_THREADS when
// it holds a positive number (tests use it to stand in for a large machine).
RuntimeOptions runtime_options_from_environment();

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
        blocking_pool_.post([&task] { task(); });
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

    // Starts a coroutine on a strand of its own over the worker pool.
    // Tracked like spawn(); an exception escaping it is logged. close_calls()
    // cancels its current wait. With a slot, emitting the slot's signal
    // (on any thread while the coroutine waits) cancels its current wait
    // instead, and close_calls() leaves it to the slot's owner.
    void spawn_coroutine(boost::asio::awaitable<void> task);
    void spawn_coroutine(boost::asio::awaitable<void> task, boost::asio::cancellation_slot slot);
    // Starts a coroutine on `home`, the executor that runs its I/O (the
    // transfer loop's io_context for an HTTP call), so the call and its I/O
    // share a thread and the I/O resumes it without a hop. `home` must run
    // on one thread at a time (a single-threaded io_context or a strand).
    // Tracked and cancelled at close_calls() like spawn_coroutine().
    void spawn_coroutine_on(boost::asio::any_io_executor home, boost::asio::awaitable<void> task);

    // The worker pool's executor: for objects that several coroutines
    // share (channels). A coroutine itself runs on a strand, never here.
    boost::asio::thread_pool::executor_type worker_executor() { return worker_pool_.get_executor(); }

    // Fire-and-forget blocking work (tracked like spawn()).
    void spawn_blocking(std::function<void()> work);

    // Starts `task` on the worker pool once `delay` has passed, without
    // holding a thread while it waits. Tracked like spawn() from this call
    // on, so shutdown() waits for the delay and the task.
    void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

    boost::asio::io_context& io() { return io_; }
    boost::asio::thread_pool& workers() { return worker_pool_; }

    // The exit step of the runtime: from now on closing() is true, the
    // closing hooks run (they cancel network transfers and interrupt
    // database statements), and every coroutine task spawned without a slot
    // has its current wait cancelled. Idempotent; any thread.
    void close_calls();
    bool closing() const { return closing_.load(); }
    // Runs `hook` at close_calls() (at once when it already ran). Any thread.
    void on_closing(std::function<void()> hook);

    // Waits until every spawned task has finished, then stops the pools.
    // Idempotent.
    void shutdown();
    // The same, but waits for the tasks at most `limit`: false when some are
    // still running, and then nothing is stopped (the caller ends the process).
    bool shutdown_within(std::chrono::milliseconds limit);
    // Tasks spawned and not yet finished.
    std::size_t running_tasks() const;
    // Threads of the worker and blocking pools alive now.
    std::size_t worker_thread_count() const;
    std::size_t blocking_thread_count() const { return blocking_pool_.thread_count(); }

private:
    struct TrackedTask {
        boost::asio::any_io_executor strand;  // the task's own serial executor
        std::shared_ptr<boost::asio::cancellation_signal> cancel;
    };

    void started();
    void finished();
    // A task is queued for the workers; grows the pool when tasks wait.
    void queued();
    void dequeued() { waiting_starts_.fetch_sub(1); }
    void trim_when_idle();
    // `on_workers`: the task waits in the worker pool's queue to start.
    void spawn_tracked(boost::asio::awaitable<void> task, boost::asio::cancellation_slot slot,
                       boost::asio::any_io_executor strand, bool on_workers);


    // Posts `work` to the blocking pool and completes, on the awaiting
    // coroutine's executor, with its failure or its value.
    template <class F>
    auto on_blocking_pool(std::string operation, F work) {
        using R = std::invoke_result_t<F&>;
        namespace asio = boost::asio;
        if constexpr (std::is_void_v<R>) {
            return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
                [this](auto handler, std::string operation, F work) {
                    auto resume = make_resume_guard(asio::get_associated_executor(handler));
                    blocking_pool_.post([handler = std::move(handler), operation = std::move(operation),
                                                work = std::move(work), resume = std::move(resume)]() mutable {
                        std::exception_ptr failure;
                        try {
                            work();
                        } catch (...) {
                            failure = current_failure_as_error(operation);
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
                    auto resume = make_resume_guard(asio::get_associated_executor(handler));
                    blocking_pool_.post([handler = std::move(handler), operation = std::move(operation),
                                                work = std::move(work), resume = std::move(resume)]() mutable {
                        std::exception_ptr failure;
                        std::optional<R> value;
                        try {
                            value.emplace(work());
                        } catch (...) {
                            failure = current_failure_as_error(operation);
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

    const unsigned worker_bound_;
    boost::asio::thread_pool worker_pool_;  // starts small; grown by threads attached to it
    BlockingPool blocking_pool_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> io_guard_;
    std::vector<std::thread> io_threads_;
    std::atomic<bool> closing_{false};
    std::atomic<std::int64_t> waiting_starts_{0};  // tasks queued for a worker, not started yet
    std::atomic<bool> trim_armed_{false};

    mutable std::mutex workers_mu_;  // guards extra_workers_ and last_growth_
    std::vector<std::thread> extra_workers_;
    std::chrono::steady_clock::time_point last_growth_{};

    mutable std::mutex mu_;  // guards everything below
    std::condition_variable idle_;
    std::size_t running_ = 0;
    bool stopped_ = false;
    std::uint64_t next_task_ = 0;
    std::map<std::uint64_t, TrackedTask> tracked_;
    std::vector<std::function<void()>> closing_hooks_;
    bool hooks_ran_ = false;
};

}  // namespace zolvet
