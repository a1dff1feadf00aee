// The shared asynchronous runtime: a worker pool for command tasks, a larger
// pool for blocking work (files, databases, libcurl, libssh2, libgit2), and
// an io_context with its own threads for timers and our network code.
// Created once at start-up; shutdown() waits for every task it started.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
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

    // Runs `work` on the blocking pool and waits for its result. An Error
    // passes through unchanged; any other exception becomes
    // Error("<operation> task failed: <what>").
    template <class F>
    auto blocking(std::string_view operation, F&& work) -> std::invoke_result_t<F> {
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
    void finished();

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
