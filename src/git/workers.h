// The git commands' own bounded pool of threads. libgit2 only blocks, and a
// slow remote (or a host-key question of up to 90 s) must never hold a thread
// that the account database, files or terminals wait for, so git work runs
// here rather than on the runtime's shared blocking pool. One command's
// libgit2 work is one job, so its callbacks and the host-key stash share one
// thread. Any thread.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/context_hold.h"
#include "core/error.h"

namespace zolvet::git {

// At most this many git commands do libgit2 work at the same time.
inline constexpr unsigned kGitWorkerThreads = 8;

boost::asio::thread_pool& git_workers();

// Keeps libgit2 initialised while a job runs, so the shutdown at exit never
// pulls it from under a command still talking to a remote.
struct LibGit2Use {
    LibGit2Use();
    ~LibGit2Use();
    LibGit2Use(const LibGit2Use&) = delete;
    LibGit2Use& operator=(const LibGit2Use&) = delete;
};

// At exit: ends the idle workers, then drops libgit2 (once set up by
// on_git_setup).
void stop_git_workers();

// Runs `work` (a named lambda returning a value) on the git workers; the
// awaiting coroutine holds no thread meanwhile and resumes on its own
// executor with the value or the failure.
template <class G>
auto on_git_workers(std::string_view operation_name, G&& given) {
    using F = std::decay_t<G>;
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>);
    namespace asio = boost::asio;
    std::string operation(operation_name);
    F work(std::forward<G>(given));
    auto initiate = [](auto handler, std::string operation, F work) {
        auto resume = make_resume_guard(asio::get_associated_executor(handler));
        asio::post(git_workers(), [handler = std::move(handler), operation = std::move(operation),
                                   work = std::move(work), resume = std::move(resume)]() mutable {
            std::exception_ptr failure;
            std::optional<R> value;
            try {
                LibGit2Use use;
                value.emplace(work());
            } catch (...) {
                failure = current_failure_as_error(operation);
            }
            { F done = std::move(work); }
            auto deliver = [handler = std::move(handler), failure, value = std::move(value)]() mutable {
                if (value) {
                    std::move(handler)(failure, std::move(*value));
                } else {
                    std::move(handler)(failure, R{});
                }
            };
            asio::post(resume.get_executor(), std::move(deliver));
        });
    };
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
        std::move(initiate), asio::use_awaitable, std::move(operation), std::move(work));
}

}  // namespace zolvet::git
