// Account database work for coroutines, queued on the database's own thread
// (see SyncDb): the call is handed over once, instead of taking a thread of
// the blocking pool that then waits for the database slot. The awaiting
// coroutine holds no thread meanwhile and resumes on its own executor.
//
// Only short work belongs here: the thread runs one item at a time, so
// anything that waits (files, the network, another lock such as the
// vault's) stays on the blocking pool. Like any accessor work, work queued
// here must not wait for other work of this queue.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/context_hold.h"
#include "core/error.h"
#include "lib/dispatcher.h"
#include "sync/db/sync_db.h"

namespace zolvet::sync {
namespace detail {

template <class R>
using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <class F>
auto stored_call(F& work) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        work();
        return std::monostate{};
    } else {
        return work();
    }
}

// Posts `work` to the database thread and completes, on the awaiting
// coroutine's executor, with its failure or its value.
template <class F>
auto initiate_on_db_thread(SyncDb& db, std::string operation, F work) {
    namespace asio = boost::asio;
    using S = Stored<std::invoke_result_t<F&>>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, S)>(
        [&db](auto handler, std::string operation, F work) {
            auto resume = make_resume_guard(asio::get_associated_executor(handler));
            db.post([handler = std::move(handler), operation = std::move(operation), work = std::move(work),
                     resume = std::move(resume)]() mutable {
                std::exception_ptr failure;
                std::optional<S> value;
                try {
                    value.emplace(stored_call(work));
                } catch (...) {
                    failure = current_failure_as_error(operation);
                }
                asio::post(resume.get_executor(),
                           [handler = std::move(handler), failure, value = std::move(value)]() mutable {
                               if (value) std::move(handler)(failure, std::move(*value));
                               else std::move(handler)(failure, S{});
                           });
            });
        },
        asio::use_awaitable, std::move(operation), std::move(work));
}

// Queues fn(conn) as a shared write (see with_sync_write) and completes once
// the commit holding it ended. A failure passes through as it was thrown.
template <class F>
auto initiate_shared_write(SyncDb& db, F fn) {
    namespace asio = boost::asio;
    using S = Stored<std::invoke_result_t<F&, Connection&>>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, S)>(
        [&db](auto handler, F fn) {
            using Handler = decltype(handler);
            struct Op {
                Handler handler;
                ResumeGuard<asio::associated_executor_t<Handler>> resume;
                F fn;
                std::optional<S> value;
                PendingWrite write;
            };
            auto resume = make_resume_guard(asio::get_associated_executor(handler));
            auto* op = new Op{std::move(handler), std::move(resume), std::move(fn), std::nullopt, {}};
            op->write.work = [op](Connection& conn) {
                auto run = [&] { return op->fn(conn); };
                op->value.emplace(stored_call(run));
            };
            // The last thing the database thread does with this write.
            op->write.on_done = [op] {
                std::unique_ptr<Op> own(op);
                std::exception_ptr failure = own->write.failure;
                // Released after `executor`: `own` may be gone before this returns.
                ContextHold hold(own->resume.get_executor());
                auto executor = own->resume.get_executor();
                asio::post(executor, [own = std::move(own), failure]() mutable {
                    S value = own->value ? std::move(*own->value) : S{};
                    Handler handler = std::move(own->handler);
                    own.reset();
                    std::move(handler)(failure, std::move(value));
                });
            };
            db.post_shared_write(op->write);
        },
        asio::use_awaitable, std::move(fn));
}

}  // namespace detail

// Runs work() on the database thread. An Error passes through unchanged;
// any other exception becomes Error("<operation> task failed: <what>"), as
// on the blocking pool. The work takes the slot itself (with_sync_conn).
template <class F>
auto on_db_thread(SyncDb& db, std::string operation, F& work)
    -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // Named first: GCC 12 mishandles temporaries inside a co_await
    // expression; the lambda refers to the caller's work, which outlives it.
    auto running = detail::initiate_on_db_thread(db, std::move(operation), [&work] { return detail::stored_call(work); });
    if constexpr (std::is_void_v<R>) {
        co_await std::move(running);
    } else {
        co_return co_await std::move(running);
    }
}

// with_sync_conn for a coroutine: fn(conn) under the slot, on the database
// thread.
template <class F>
auto on_sync_conn(SyncDb& db, std::string operation, F& fn)
    -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    auto work = [&db, &fn]() -> R { return with_sync_conn(db, fn); };
    auto running = on_db_thread(db, std::move(operation), work);
    if constexpr (std::is_void_v<R>) {
        co_await std::move(running);
    } else {
        co_return co_await std::move(running);
    }
}

// with_sync_write for a coroutine: fn(conn) joins the next shared commit
// and the caller resumes after the commit that holds it. Same rules as
// with_sync_write; a failure passes through as fn threw it.
template <class F>
auto on_shared_write(SyncDb& db, F& fn) -> boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    {
        // Nothing else writes: commit here and answer without a hand-off.
        std::optional<detail::Stored<R>> value;
        detail::PendingWrite now{[&](Connection& conn) {
                                     auto run = [&] { return fn(conn); };
                                     value.emplace(detail::stored_call(run));
                                 },
                                 {}, false, false};
        if (db.try_shared_write_now(now)) {
            if (now.failure) std::rethrow_exception(now.failure);
            if constexpr (std::is_void_v<R>) {
                co_return;
            } else {
                co_return std::move(*value);
            }
        }
    }
    auto running = detail::initiate_shared_write(db, [&fn](Connection& conn) { return fn(conn); });
    if constexpr (std::is_void_v<R>) {
        co_await std::move(running);
    } else {
        co_return co_await std::move(running);
    }
}

// A command body that works on the account database alone, run whole on
// the database thread (instead of lib::on_blocking_pool): a foreign
// exception answers "<name> task failed: <what>".
lib::CoroutineBody on_account_db(lib::PlainBody body);

}  // namespace zolvet::sync
