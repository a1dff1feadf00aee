/*
 * Passes the shell's events on to the start-up code, the deep-link router or the shell itself.
 * Window closing and the tray's quit entry meet in the CloseToTray flag, which decides whether a
 * close only hides the window.
 */
#include "lib/shell_events.h"

#include "deep_link/router.h"
#include "lib/app.h"
#include "platform/shell.h"

namespace zolvet::lib {

void setup_app(App& app) { setup_core(app); }

void on_second_instance(App& app, const std::vector<std::string>& args) { deep_link::route_second_start(app, args); }

void on_main_page_load(App&, std::string_view) {}

bool on_window_close_requested(App& app, std::string_view window_label) {
    auto flag = app.state<CloseToTray>();
    bool is_preview = window_label.rfind("preview-", 0) == 0;
    // A window such as "preview-3" closes for real even with the flag on.
    if (!is_preview && flag && flag->enabled.load()) {
        if (auto* shell = app.shell()) shell->hide_window(window_label);
        return true;
    }
    return false;
}

void on_tray_menu(App& app, std::string_view id) {
    if (id == "quit") {
        // Cleared before the exit is requested, so a close request raised on the way out is not
        // turned into hiding the window.
        if (auto flag = app.state<CloseToTray>()) flag->enabled.store(false);
        if (auto* shell = app.shell()) shell->request_exit(0);
    } else if (id == "show") {
        if (auto* shell = app.shell()) shell->focus_main_window();
    }
}

void on_deep_links(App& app, const std::vector<std::string>& urls) { deep_link::handle_deep_link_urls(app, urls); }

}  // namespace zolvet::lib
