// Steps the server clients' runs (MySQL, PostgreSQL) share. A run's state
// holds `mu` guarding `abandoned`, `running` (its running-query entry) and
// `taken` (the pooled connection the command took for it). Any thread.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "db/common/query_registry.h"

namespace zolvet::db_common {

// Moves the connection the command took for this run into `lease`; false
// when it took none (or the run has no state).
template <class State, class Lease>
bool take_run_connection(State* state, Lease& lease) {
    if (!state) return false;
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->taken) return false;
    lease = std::move(*state->taken);
    state->taken.reset();
    return true;
}

// Keeps a run's running-query entry in its state, so that abandoning the run
// drops it at once; a run without a state keeps it in `detached` for its
// lifetime.
template <class State>
void keep_running_query(State* state, std::optional<RunningQueryGuard>& detached, RunningQueryGuard guard) {
    if (!state) {
        detached.emplace(std::move(guard));
        return;
    }
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->abandoned) return;  // the guard removes the entry at once
    state->running.emplace(std::move(guard));
}

}  // namespace zolvet::db_common
