// Platform events the shell raises, handled the same under the desktop shell
// and the headless host. All run on the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolvet::lib {

class App;

// The setup step: everything that runs once the event loop is ready and
// "main" exists (hidden). Throws zolvet::Error when the tray cannot be built;
// the program then ends.
void setup_app(App& app);

// True when an argument after the program's own path is exactly "--autostart".
bool launched_with_autostart(const std::vector<std::string>& args);

// A second start handed its arguments to this instance.
void on_second_instance(App& app, const std::vector<std::string>& args);

// A webview started loading a page.
void on_main_page_load(App& app, std::string_view window_label);

// True for "preview-" followed by one or more ASCII digits and nothing else.
bool is_preview_label(std::string_view window_label);

// A window asked to close; the shell closes it unless this hid it.
// Answers true when the close must be prevented.
bool on_window_close_requested(App& app, std::string_view window_label);

// Restores "main" from minimised, shows it and gives it the focus.
void show_main_window(App& app);

// The tray menu entry `id` was chosen.
void on_tray_menu(App& app, std::string_view id);

// The pointer did something on the tray icon.
enum class TrayIconEvent { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
void on_tray_icon_event(App& app, TrayIconEvent event, MouseButton button);

// Links delivered by the deep-link plugin while the program runs.
void on_deep_links(App& app, const std::vector<std::string>& urls);

}  // namespace zolvet::lib
