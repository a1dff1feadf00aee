// Waking a scope's sync task after a local change has committed and the
// database lock has been released. Never fails and never waits.
#pragma once

#include <string_view>

namespace zolvet::lib {
class App;
}

namespace zolvet::sync {

// Sends the sync task registered under `scope_id` one wake-up. Does nothing
// when no task is registered for that scope.
void notify_scope_task(lib::App& app, std::string_view scope_id);

}  // namespace zolvet::sync
