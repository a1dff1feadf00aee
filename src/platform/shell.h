// What the core needs of the application shell (windows, tray,
// notifications, badge). The desktop program implements it on GTK; the
// headless host implements it without any GUI and reports what it would have
// done as events. Called on the main thread unless a method says otherwise.
// Methods that can fail throw zolvet::Error carrying the shell's own text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolvet::platform {

// Pixels of a decoded picture, 8-bit RGBA, row after row without padding.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// A chat notification. `body` is plain text: the shell shows it as typed,
// whatever characters it holds.
struct ChatNotification {
    std::string title;
    std::string body;
    std::optional<std::string> icon_path;  // not checked; a missing file shows no picture
};

// A window showing one of the user's own pages (a project's local server).
// It gets no command bridge.
struct PreviewWindow {
    std::string label;  // "preview-" + digits
    std::string url;
    std::string title;
    int width = 1280;  // inner size
    int height = 820;
    int min_width = 360;  // minimum inner size
    int min_height = 320;
};

struct TrayMenuEntry {
    std::string id;
    std::string label;
};

struct TraySpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    // PNG bytes of the tray picture; empty: the window icon, or none.
    std::string_view png;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Restore "main" from minimised, show it and give it the focus, each
    // tried even when the one before failed. Failures are ignored. Any thread.
    virtual void focus_main_window() = 0;
    virtual void show_window(std::string_view label) = 0;
    virtual void hide_window(std::string_view label) = 0;
    // Ends the event loop; the process exits with `status`.
    virtual void request_exit(int status) = 0;

    // Preview windows, one request each; callable from any thread, each
    // waits for the shell's answer. A failure throws Error with the shell's
    // text.
    virtual bool has_window(std::string_view label) = 0;
    virtual void create_preview_window(const PreviewWindow& spec) = 0;
    virtual void navigate_window(std::string_view label, std::string_view url) = 0;
    virtual void restore_window(std::string_view label) = 0;
    virtual void focus_window(std::string_view label) = 0;
    // Asks for the user's attention to the window (the informational kind:
    // an urgency hint, no stealing of the focus). Any thread.
    virtual void request_attention(std::string_view label) = 0;

    // Asks the window's webview to print its page.
    virtual void print_window(std::string_view label) = 0;

    // Sets (image present) or clears the badge of the window's launcher
    // entry. `count` is what the interface asked to show.
    virtual void set_badge(std::string_view label, std::uint32_t count, const RgbaImage* image) = 0;

    // Shows a notification; `on_activated` runs on the main thread each time
    // the user activates this notification, after the call has returned.
    virtual void show_notification(const ChatNotification& notification, std::function<void()> on_activated) = 0;

    // Builds and shows the tray icon; `on_menu` receives the chosen entry's id
    // on the main thread.
    virtual void install_tray(const TraySpec& spec, std::function<void(std::string_view)> on_menu) = 0;

    // Native dialogs, callable from any thread; neither waits for the user.
    // The dialog is shown on the main thread and `done` runs there exactly
    // once when it closes.
    //
    // The folder picker answers the chosen folder's path, or none when the
    // user cancelled or chose something that is no local path.
    virtual void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) = 0;
    // A warning with two buttons: answers the label of the button pressed,
    // or none when the dialog was closed without one.
    virtual void confirm_warning(std::string title, std::string message, std::string ok, std::string cancel,
                                 std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace zolvet::platform
