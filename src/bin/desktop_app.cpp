#include "bin/desktop_app.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "core/app_identity.h"
#include "core/log.h"
#include "lib/app.h"
#include "lib/launch_at_login.h"
#include "lib/shell_events.h"
#include "platform/linux/gtk_shell.h"

namespace zolvet::desktop {
namespace {

constexpr std::string_view kLog = "zolvet::desktop";
constexpr std::size_t kContextStack = 8u * 1024 * 1024;

// Runs `build` on a thread with an 8 MiB stack and waits for it.
template <class F>
auto on_large_stack(F build) -> decltype(build()) {
    using R = decltype(build());
    struct Job {
        F* build;
        std::optional<R> result;
        std::exception_ptr failure;
    } job{&build, std::nullopt, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            try {
                j->result.emplace((*j->build)());
            } catch (...) {
                // Carried to the waiting thread, which decides.
                j->failure = std::current_exception();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::abort();
    }
    pthread_join(thread, nullptr);
    if (job.failure) {
        std::fprintf(stderr, "Zolvet: the generated context failed during its creation\n");
        std::exit(101);
    }
    return std::move(*job.result);
}

// What the built-in configuration fixes for the shell.
struct DesktopContext {
    platform::MainWindowSpec main_window;
    std::function<platform::AssetReply(std::string_view)> assets;
};

DesktopContext build_context() {
    DesktopContext context;
    context.main_window = platform::MainWindowSpec{};
    context.assets = [](std::string_view) {
        platform::AssetReply reply;
        reply.mime_type = "text/html";
        reply.body = R"(<!doctype html><html><head><meta charset="utf-8"><title>Zolvet</title></head>
<body><h1>Zolvet</h1><p id="status">starting</p>
<script>
window.__ZOLVET__.invoke('launch_at_login_status', {}).then(
  (v) => { document.getElementById('status').textContent = 'launch at sign-in: ' + v; },
  (e) => { document.getElementById('status').textContent = 'error: ' + e; });
</script></body></html>)";
        return reply;
    };
    return context;
}

}  // namespace

int run_desktop(const std::vector<std::string>& args, const DesktopTestHooks* hooks) {
    DesktopContext context = on_large_stack(&build_context);
    lib::AppPaths paths = lib::AppPaths::from_environment();

    lib::App* app = nullptr;
    platform::GtkShell* shell_ptr = nullptr;
    platform::GtkShellHandlers handlers;
    handlers.setup = [&] { lib::setup_app(*app); };
    handlers.second_instance = [&](const std::vector<std::string>& second) { lib::on_second_instance(*app, second); };
    handlers.page_load_started = [&](std::string_view label) { lib::on_main_page_load(*app, label); };
    handlers.close_requested = [&](std::string_view label) { return lib::on_window_close_requested(*app, label); };
    handlers.command = [&](platform::BridgeCall bridge) {
        lib::Call call;
        call.name = std::move(bridge.cmd);
        call.args = std::move(bridge.args);
        call.window_label = std::move(bridge.window_label);
        call.reply = bridge.reply;
        std::string name = call.name;
        if (!lib::dispatch_command(*app, std::move(call))) bridge.reply(false, lib::command_not_found(name));
    };
    handlers.asset = context.assets;
    if (hooks && hooks->on_ready) handlers.ready_for_test = [&] { hooks->on_ready(*shell_ptr); };

    platform::GtkShellConfig config;
    config.app_id = std::string(kAppIdentifier);
    config.main_window = context.main_window;
    config.data_dir = paths.data_dir;
    config.cache_dir = paths.cache_dir;

    Runtime runtime;
    platform::GtkShell shell(std::move(config), std::move(handlers));
    shell_ptr = &shell;
    lib::App application(runtime, shell, paths, &shell);
    app = &application;
    application.set_launch_args(args);
    lib::register_managed_states(application);
    lib::register_shell_plugins(application);
    lib::register_all_commands(application.commands());

    int status = shell.run(args);
    log::debug(kLog, "event loop ended with status {}", status);
    lib::on_exit(application);
    runtime.shutdown();
    shell.shut_down();
    return status;
}

}  // namespace zolvet::desktop
