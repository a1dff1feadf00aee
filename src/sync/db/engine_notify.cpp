#include "sync/db/engine_notify.h"

namespace zolvet::sync {

// No scope has a sync task yet: the engine that registers them is not part
// of this program so far, so every scope is an unregistered one and a
// wake-up is dropped, exactly as it will be for a scope without a task.
void notify_scope_task(lib::App&, std::string_view) {}

}  // namespace zolvet::sync
