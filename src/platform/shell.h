// What the core needs of the application shell (windows, tray, dialogs,
// notifications). The desktop program implements it on GTK; the headless
// host implements it without any GUI. Called on the main thread unless a
// method says otherwise.
#pragma once

#include <string>
#include <string_view>

namespace zolvet::platform {

class Shell {
public:
    virtual ~Shell() = default;

    // Restore "main" from minimised, show it and give it the focus. Failures
    // are ignored by callers.
    virtual void focus_main_window() = 0;
    virtual void show_window(std::string_view label) = 0;
    virtual void hide_window(std::string_view label) = 0;
    // Ends the event loop; the process exits with `status`.
    virtual void request_exit(int status) = 0;
};

}  // namespace zolvet::platform
