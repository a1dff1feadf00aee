// Platform events the shell raises, handled the same under the desktop shell
// and the headless host. All run on the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zolvet::lib {

class App;

// The setup step: everything that runs once the event loop is ready.
void setup_app(App& app);

// A second start handed its arguments to this instance.
void on_second_instance(App& app, const std::vector<std::string>& args);

// A webview started loading a page.
void on_main_page_load(App& app, std::string_view window_label);

// A window asked to close; the shell closes it unless this hid it.
// Answers true when the close must be prevented.
bool on_window_close_requested(App& app, std::string_view window_label);

// The tray menu entry `id` was chosen.
void on_tray_menu(App& app, std::string_view id);

// Links delivered by the deep-link plugin while the program runs.
void on_deep_links(App& app, const std::vector<std::string>& urls);

}  // namespace zolvet::lib
