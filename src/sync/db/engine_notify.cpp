/*
 * Looks up the app's ScopeWaker afresh on each call and hands it the wake or stop request.
 */
#include "sync/db/engine_notify.h"

#include "lib/app.h"

namespace zolvet::sync {

void notify_scope_task(lib::App& app, std::string_view scope_id) {
    auto waker = app.state<ScopeWaker>();
    if (!waker) return;
    waker->wake_scope(scope_id);
}

void stop_scope_task(lib::App& app, std::string_view scope_id) {
    auto waker = app.state<ScopeWaker>();
    // The stop is dropped here, not replayed once a waker registers.
    if (!waker) return;
    waker->stop_scope(scope_id);
}

}  // namespace zolvet::sync
