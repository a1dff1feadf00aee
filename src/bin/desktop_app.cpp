#include "bin/desktop_app.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "core/app_identity.h"
#include "core/process_signals.h"
#include "generated/assets.h"
#include "generated/context.h"
#include "generated/interface_origin.h"
#include "generated/plugins.h"
#include "core/log.h"
#include "lib/app.h"
#include "lib/headless_host.h"
#include "lib/launch_at_login.h"
#include "lib/shell_events.h"
#include "platform/linux/gtk_shell.h"

namespace zolvet::desktop {
namespace {

constexpr std::string_view kLog = "zolvet::desktop";
static_assert(platform::kInterfaceOrigin == generated::kInterfaceOrigin &&
              platform::kInterfaceScheme == generated::kInterfaceScheme);
// What the built-in context fixes for the desktop shell.
platform::MainWindowSpec main_window_spec(const generated::AppContext& context) {
    const generated::WindowConfig& window = generated::kMainWindow;
    platform::MainWindowSpec spec;
    spec.title = std::string(window.title);
    spec.width = static_cast<int>(window.width);
    spec.height = static_cast<int>(window.height);
    spec.min_width = static_cast<int>(window.min_width);
    spec.min_height = static_cast<int>(window.min_height);
    spec.decorated = window.decorations;
    spec.centered = window.center;
    spec.start_path = "/" + std::string(window.url);
    const generated::IconImage& icon = context.default_window_icon;
    spec.icon.width = static_cast<int>(icon.width);
    spec.icon.height = static_cast<int>(icon.height);
    spec.icon.pixels.assign(icon.rgba.begin(), icon.rgba.end());
    return spec;
}

platform::AssetReply serve(std::string_view path) {
    generated::AssetResponse response = generated::serve_asset(path);
    platform::AssetReply reply;
    reply.status = response.status;
    reply.mime_type = std::move(response.mime_type);
    reply.headers = std::move(response.headers);
    reply.body = std::move(response.body);
    return reply;
}

}  // namespace

int run_desktop(const std::vector<std::string>& args, const DesktopTestHooks* hooks) {
    // Before any thread starts: writes past a file-size limit or into a
    // closed pipe fail instead of ending the program.
    ignore_write_signals();
    // Without a display GTK would only warn and end; say what to run instead.
    if (!platform::display_can_be_opened()) {
        std::fputs("Zolvet: no display to open a window on (DISPLAY and WAYLAND_DISPLAY are unset or unreachable); "
                   "run zolvet-host for the core without a window (README: \"The headless host\"), or start Zolvet "
                   "inside a graphical session\n",
                   stderr);
        return 1;
    }
    // Built on its own thread with an 8 MiB stack; a failure ends the program.
    generated::AppContext context = generated::build_context_or_exit();
    lib::AppPaths paths = lib::AppPaths::from_environment();

    lib::App* app = nullptr;
    platform::GtkShell* shell_ptr = nullptr;
    platform::GtkShellHandlers handlers;
    handlers.setup = [&] { lib::setup_app(*app); };
    handlers.second_instance = [&](const std::vector<std::string>& second) { lib::on_second_instance(*app, second); };
    handlers.page_load_started = [&](std::string_view label) { lib::on_main_page_load(*app, label); };
    handlers.close_requested = [&](std::string_view label) { return lib::on_window_close_requested(*app, label); };
    handlers.command = [&](platform::BridgeCall bridge) {
        // The shell hands over calls of the interface's own pages only.
        lib::Call call;
        call.name = std::move(bridge.cmd);
        call.args = std::move(bridge.args);
        call.window_label = std::move(bridge.window_label);
        call.reply = std::move(bridge.reply);
        call.reply_json_text = std::move(bridge.reply_json_text);
        generated::dispatch_interface_call(*app, std::move(call), true);
    };
    handlers.asset = &serve;
    if (hooks && hooks->on_ready) handlers.ready_for_test = [&] { hooks->on_ready(*shell_ptr); };

    platform::GtkShellConfig config;
    config.app_id = std::string(kAppIdentifier);
    config.main_window = main_window_spec(context);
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
    // Calls still waiting are cancelled; whatever a peer does, Quit ends the
    // program within moments.
    runtime.close_calls();
    if (!runtime.shutdown_within(std::chrono::milliseconds(1500))) {
        log::warn(kLog, "{} tasks still running at exit; ending the process", runtime.running_tasks());
        // Bodies beyond the reach of cancellation still get their one answer.
        application.open_calls().answer_all_closing();
        shell.run_main_queue_for(std::chrono::milliseconds(200));
        ::_exit(status);
    }
    shell.shut_down();
    return status;
}

}  // namespace zolvet::desktop
