// The registration and control commands of scope tasks; the task itself and
// the shared stop are declared in engine.h.
#pragma once

#include "sync/engine/engine.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::sync {

// One wake-up to every registered scope; nothing when the tasks lock is
// poisoned.
void wake_all_scope_tasks(EngineState& engine) noexcept;

// Removes the scope's entry and stops its task; nothing when it has none.
// Throws "tasks lock poisoned".
void unregister_scope_task(EngineState& engine, const std::string& scope);

// sync_register_workspace/_personal/_team/_vault, sync_pull_now,
// sync_set_active, sync_unregister_workspace.
void register_scope_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::sync
