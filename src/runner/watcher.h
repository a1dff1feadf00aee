// The one workspace folder being watched; every change below it becomes a
// "workspace-file-changed" event.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/poison.h"
#include "platform/dir_watcher.h"

namespace zolvet::lib {
class App;
class CommandRegistry;
}  // namespace zolvet::lib

namespace zolvet::runner {

struct WatcherSlot {
    std::unique_ptr<platform::DirWatcher> watcher;
    std::optional<std::string> root;
};

struct WatcherState : Poisonable<WatcherSlot> {
    WatcherState() : Poisonable<WatcherSlot>("poisoned lock: another task failed inside") {}
};

// The event payload for a change at `relative` below `root`; none for the
// top-level ".git" folder and what is inside it.
std::optional<Json> workspace_change_payload(std::string_view root, std::string_view relative);

void register_watcher_state(lib::App& app);
void register_watcher_commands(lib::CommandRegistry& commands);
void stop_watcher_at_exit(lib::App& app);

}  // namespace zolvet::runner
