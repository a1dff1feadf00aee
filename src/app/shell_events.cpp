#include "lib/shell_events.h"

#include <algorithm>

#include "lib/app.h"
#include "links/deep/router.h"
#include "platform/shell.h"
#include "sync/db/instance_lock.h"
#include "terminal/commands.h"

namespace zolvet::embedded {
extern const std::string_view tray_icon_png;
}

namespace zolvet::lib {
namespace {

constexpr std::string_view kMainWindow = "main";

void install_main_tray(App& app) {
    platform::Shell* shell = app.shell();
    if (!shell) return;
    platform::TraySpec spec;
    spec.id = "main-tray";
    spec.tooltip = "Zolvet";
    spec.menu = {{"show", "Show Zolvet"}, {"quit", "Quit"}};
    spec.png = embedded::tray_icon_png;
    shell->install_tray(spec, [&app](std::string_view id) { on_tray_menu(app, id); });
}

}  // namespace

void setup_app(App& app) {
    // Before anything reads or writes the data folder: one process per
    // folder, or the second one ends here with its name.
    if (!app.paths().data_dir.empty()) sync::hold_data_folder(app.paths().data_dir);
    // 1. Main window: created hidden; shown unless this is a start at sign-in.
    //    Only shown here, neither restored nor focused.
    if (!launched_with_autostart(app.launch_args())) {
        if (auto* shell = app.shell()) shell->show_window(kMainWindow);
    }
    // 2-11. The steps that need no window run in setup_core, one call each
    //    and in this order: account database boot open and its log record;
    //    sync engine state; device hand-off resume; vault idle lock; vault
    //    lock signals; MCP start thread; listener "sync:db-switched"; listener
    //    "terminal-exit"; deep links while running; links present at start.
    setup_core(app);
    // 12. Tray: its failure is the setup step's failure.
    install_main_tray(app);
}

bool launched_with_autostart(const std::vector<std::string>& args) {
    return args.size() > 1 && std::find(args.begin() + 1, args.end(), "--autostart") != args.end();
}

void on_second_instance(App& app, const std::vector<std::string>& args) { deep_link::route_second_start(app, args); }

void on_main_page_load(App& app, std::string_view window_label) {
    if (window_label != kMainWindow) return;
    // Every start of a load of the main page (the first one too): terminals
    // that track their process tree end, the others keep running.
    terminal::on_terminal_page_load(app);
}

bool is_preview_label(std::string_view window_label) {
    constexpr std::string_view kPrefix = "preview-";
    if (window_label.size() <= kPrefix.size() || window_label.substr(0, kPrefix.size()) != kPrefix) return false;
    std::string_view digits = window_label.substr(kPrefix.size());
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool on_window_close_requested(App& app, std::string_view window_label) {
    if (is_preview_label(window_label)) return false;
    auto flag = app.state<CloseToTray>();
    if (!flag || !flag->enabled.load()) return false;
    if (auto* shell = app.shell()) shell->hide_window(window_label);
    return true;
}

void show_main_window(App& app) {
    if (auto* shell = app.shell()) shell->focus_main_window();
}

void on_tray_menu(App& app, std::string_view id) {
    if (id == "show") {
        show_main_window(app);
    } else if (id == "quit") {
        // Cleared first so that no close request can keep the program alive.
        if (auto flag = app.state<CloseToTray>()) flag->enabled.store(false);
        if (auto* shell = app.shell()) shell->request_exit(0);
    }
}

void on_tray_icon_event(App& app, TrayIconEvent event, MouseButton button) {
    if (event == TrayIconEvent::DoubleClick && button == MouseButton::Left) show_main_window(app);
}

void on_deep_links(App& app, const std::vector<std::string>& urls) { deep_link::handle_deep_link_urls(app, urls); }

}  // namespace zolvet::lib
