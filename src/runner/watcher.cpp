/*
 * Keeps at most one folder watch and forwards its changes to the interface as events. Starting,
 * stopping and the exit step all work on one shared slot under its lock, so they cannot
 * interleave. register_watcher_state has to run before the commands are used, since they fetch
 * that slot from the app.
 */
#include "runner/watcher.h"

#include <filesystem>
#include <system_error>

#include "core/c_text.h"
#include "core/error.h"
#include "core/utf8.h"
#include "core/utf8_check.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "lib/path_arg.h"

namespace zolvet::runner {

// "/work" and "src/a.c" give "/work/src/a.c"; an empty relative path stands for the root itself.
// ".gitignore" and a nested "lib/.git" are still reported.
std::optional<Json> workspace_change_payload(std::string_view root, std::string_view relative) {
    if (relative == ".git" || relative.starts_with(".git/")) return std::nullopt;
    std::string path(root);
    if (!relative.empty()) {
        if (path.empty() || path.back() != '/') path.push_back('/');
        path.append(relative);
    }
    Json payload = Json::object();
    // File names may hold any bytes but JSON text must be UTF-8, so bad names are sent in a lossy
    // form.
    payload["path"] = is_valid_utf8(path) ? std::move(path) : utf8_lossy(path);
    payload["relativePath"] = is_valid_utf8(relative) ? std::string(relative) : utf8_lossy(relative);
    return payload;
}

void register_watcher_state(lib::App& app) { app.states().manage(std::make_shared<WatcherState>()); }

namespace {

Json start_workspace_watcher(lib::Invocation& in) {
    std::string root = in.arg<lib::LocalPath>("rootPath");
    std::error_code ec;
    // The NUL test comes first: system calls end a path at a NUL and would check a shorter one.
    if (holds_nul(root) || !std::filesystem::is_directory(root, ec)) {
        throw Error("Path is not a directory: " + root);
    }
    auto state = in.app().state<WatcherState>();
    auto slot = state->lock();
    // The old watch ends before the new one begins, so no event of the old
    // folder follows the answer.
    slot->watcher.reset();
    // The callback outlives this call, so it holds the app's address and its own copy of root,
    // nothing of the invocation.
    lib::App* app = &in.app();
    auto report = [app, root](const std::string& relative) {
        if (auto payload = workspace_change_payload(root, relative)) app->emit("workspace-file-changed", *payload);
    };
    try {
        // Other programs set the pace of changes: the watch reads on only
        // while the interface has room.
        slot->watcher = platform::DirWatcher::start(in.app().runtime().io(), root, report, &in.app().emitter());
    } catch (const platform::DirWatchError& e) {
        // The old watch is already gone, so its folder name must go too.
        slot->root.reset();
        bool create = e.kind() == platform::DirWatchError::Kind::create;
        throw Error(std::string(create ? "Failed to create watcher: " : "Failed to watch directory: ") + e.what());
    }
    slot->root = root;
    return nullptr;
}

Json stop_workspace_watcher(lib::Invocation& in) {
    auto state = in.app().state<WatcherState>();
    auto slot = state->lock();
    slot->watcher.reset();
    slot->root.reset();
    return nullptr;
}

}  // namespace

void register_watcher_commands(lib::CommandRegistry& commands) {
    commands.bind("start_workspace_watcher", &start_workspace_watcher);
    commands.bind("stop_workspace_watcher", &stop_workspace_watcher);
}

// Takes the lock even when poisoned, so an earlier failure cannot keep the watch alive at exit.
void stop_watcher_at_exit(lib::App& app) {
    auto state = app.state<WatcherState>();
    if (!state) return;
    auto slot = state->lock_ignoring_poison();
    slot->watcher.reset();
    slot->root.reset();
}

}  // namespace zolvet::runner
