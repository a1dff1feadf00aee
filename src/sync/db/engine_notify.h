// Waking a scope's sync task after a local change has committed and the
// database lock has been released. Never fails and never waits.
//
// The code that writes rows sits below the sync engine, so it reaches the
// engine through ScopeWaker, an interface the engine's state implements and
// registers as a managed state of its own.
#pragma once

#include <string_view>

namespace zolvet::lib {
class App;
}

namespace zolvet::sync {

class ScopeWaker {
public:
    virtual ~ScopeWaker() = default;
    // Sends one wake-up to the task of `scope_id`, if it has one. Any thread;
    // never waits and never throws.
    virtual void wake_scope(std::string_view scope_id) noexcept = 0;
    // Stops and removes the task of `scope_id`, if it has one, as
    // sync_unregister_workspace does. Any thread; never throws.
    virtual void stop_scope(std::string_view scope_id) noexcept = 0;
};

// Sends the sync task registered under `scope_id` one wake-up. Does nothing
// when no task is registered for that scope, or before the engine's state
// is registered.
void notify_scope_task(lib::App& app, std::string_view scope_id);

// Stops the sync task registered under `scope_id`, for a scope whose rows
// moved away. Does nothing when no task is registered or before the engine's
// state is registered.
void stop_scope_task(lib::App& app, std::string_view scope_id);

}  // namespace zolvet::sync
