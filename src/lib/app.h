// The application object: managed states, the runtime, the event emitter,
// the application folders and the command handlers. The desktop shell and
// the headless host each build one and hand it every call.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/emitter.h"
#include "core/listening_emitter.h"
#include "core/event_name.h"
#include "core/runtime.h"
#include "lib/dispatcher.h"
#include "lib/open_calls.h"
#include "lib/state_registry.h"

namespace zolvet::platform {
class Shell;
}

namespace zolvet::lib {

// The application's folders: the XDG base folders joined with the
// application identifier.
struct AppPaths {
    std::filesystem::path data_dir;    // local application data
    std::filesystem::path config_dir;  // roaming application data
    std::filesystem::path cache_dir;

    // From XDG_DATA_HOME / XDG_CONFIG_HOME / XDG_CACHE_HOME, else the XDG
    // defaults under HOME.
    static AppPaths from_environment();
};

// Closing a window other than a preview hides it while this is true.
struct CloseToTray {
    std::atomic<bool> enabled{true};
};

class App {
public:
    App(Runtime& runtime, Emitter& emitter, AppPaths paths, platform::Shell* shell = nullptr);

    Runtime& runtime() { return runtime_; }
    // Events go through here to the interface, then to in-process listeners.
    Emitter& emitter() { return emitter_; }
    const AppPaths& paths() const { return paths_; }
    StateRegistry& states() { return states_; }
    CommandRegistry& commands() { return commands_; }
    // The calls the dispatcher handed to a body and not answered yet.
    OpenCalls& open_calls() { return open_calls_; }
    // nullptr in tests that run without any shell.
    platform::Shell* shell() { return shell_; }

    // Delivers the event to the interface; false (and nothing delivered)
    // when the name has a character an event name cannot have.
    bool emit(std::string_view name, const Json& payload) {
        if (!is_event_name(name)) return false;
        emitter_.emit(name, payload);
        return true;
    }

    // Runs `listener` after every delivery of the event `name`.
    void listen(std::string name, EventListener listener) { emitter_.listen(std::move(name), std::move(listener)); }

    // The managed state of type T; nullptr when not registered.
    template <class T>
    std::shared_ptr<T> state() const {
        return states_.find<T>();
    }

    const std::vector<std::string>& launch_args() const { return launch_args_; }
    void set_launch_args(std::vector<std::string> args) { launch_args_ = std::move(args); }

private:
    Runtime& runtime_;
    ListeningEmitter emitter_;
    AppPaths paths_;
    platform::Shell* shell_;
    StateRegistry states_;
    CommandRegistry commands_;
    OpenCalls open_calls_;
    std::vector<std::string> launch_args_;
};

// Start-up without the GUI: registers the managed states in their fixed
// order and binds every subsystem's commands.
void register_managed_states(App& app);
void register_all_commands(CommandRegistry& commands);

// The setup step's work that does not need a window; `autostart` is true
// when the program was started with "--autostart".
void setup_core(App& app);

// Exit: ends what must not outlive the process (terminals, tunnels).
void on_exit(App& app);

}  // namespace zolvet::lib

namespace zolvet::lib {

template <class T>
std::shared_ptr<T> Invocation::state(std::string_view param) const {
    auto s = app_.state<T>();
    if (!s) {
        throw ArgumentError(fmt::format(
            "state not managed for field `{}` on command `{}`. You must register the state before using this command",
            param, call_.name));
    }
    return s;
}

}  // namespace zolvet::lib
