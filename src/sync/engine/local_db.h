// Database steps of a sync cycle: run on the account database's own thread
// inside the accessor (no blocking-pool hop per step), one lock hold per step, and a failure of the
// database (or of the accessor itself) becomes the cycle's error
// Server "local db: <text>". A target bound to an account only writes into
// that account's database: after an account switch its steps fail.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "sync/db/on_db_thread.h"
#include "sync/db/sync_db.h"
#include "sync/engine/cloud_target.h"

namespace zolvet::sync {

inline constexpr std::string_view kLocalDbPrefix = "local db: ";

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Connection&>> on_local_db(lib::App& app, const CloudTarget& target,
                                                                         F step) {
    using R = std::invoke_result_t<F&, Connection&>;
    std::shared_ptr<SyncDb> db = app.state<SyncDb>();
    if (!db) throw TargetError::server(std::string(kLocalDbPrefix) + std::string(kSyncDbNotManaged));
    auto work = [&db, &target, &step]() -> R {
        if (target.db_account) return with_sync_conn_for_target(*db, *target.db_account, step);
        return with_sync_conn(*db, step);
    };
    // Named first: GCC 12 mishandles temporaries inside a co_await expression.
    boost::asio::awaitable<R> running = on_db_thread(*db, "sync local db", work);
    try {
        if constexpr (std::is_void_v<R>) {
            co_await std::move(running);
        } else {
            co_return co_await std::move(running);
        }
    } catch (const TargetError&) {
        throw;
    } catch (const Error& e) {
        throw TargetError::server(std::string(kLocalDbPrefix) + e.text());
    }
}

// item(conn, i) for each i below `count` (a list outside input sized), as
// one step per slice of kSliceItems (see run_slice): each step is a
// transaction of its own, queued behind whatever the database thread got
// meanwhile, so a save waits for a slice, not for the whole list.
template <class F>
boost::asio::awaitable<void> on_local_db_slices(lib::App& app, const CloudTarget& target, std::size_t count, F& item) {
    for (std::size_t begin = 0; begin < count; begin += kSliceItems) {
        const std::size_t end = std::min(count, begin + kSliceItems);
        auto slice = [&item, begin, end](Connection& conn) { run_slice(conn, begin, end, item); };
        // Named first: GCC 12 mishandles temporaries inside a co_await expression.
        boost::asio::awaitable<void> running = on_local_db(app, target, slice);
        co_await std::move(running);
    }
}

// The same for a list whose end stores the scope's cursor (a pulled page):
// every step first checks `mark`, taken in the step that read the cursor
// the list starts from, and finish(conn) stores the cursor inside the last
// slice's transaction. A writer that removed the scope's rows or sync
// state between two steps ends the list there, with no cursor stored
// (see with_sync_conn_slices_to_cursor).
template <class F, class Finish>
boost::asio::awaitable<ListEnd> on_local_db_slices_to_cursor(lib::App& app, const CloudTarget& target,
                                                            const ScopeMark& mark, std::size_t count, F& item,
                                                            Finish& finish) {
    const std::size_t holds = detail::slice_holds(count);
    for (std::size_t h = 0; h < holds; ++h) {
        const std::size_t begin = h * kSliceItems;
        const std::size_t end = std::min(count, begin + kSliceItems);
        const bool last = h + 1 == holds;
        auto slice = [&item, &finish, &mark, begin, end, last](Connection& conn) {
            return detail::run_slice_to_cursor(conn, mark, begin, end, last, item, finish);
        };
        // Named first: GCC 12 mishandles temporaries inside a co_await expression.
        boost::asio::awaitable<bool> running = on_local_db(app, target, slice);
        if (!co_await std::move(running)) co_return ListEnd::Stopped;
    }
    co_return ListEnd::Whole;
}

}  // namespace zolvet::sync
