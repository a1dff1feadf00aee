// The desktop shell on GTK 3 and WebKitGTK: the GtkApplication (one running
// instance per session bus), the main window "main" with the interface page
// served from the program's own origin, the command bridge of that page, the
// tray icon, notifications and the launcher badge.
//
// Threads: everything runs on the GTK main thread except emit() and the reply
// functions handed to the command handler, which may be called from any
// thread and are carried over to the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/emitter.h"
#include "core/output_room.h"
#include "core/json.h"
#include "platform/shell.h"

namespace zolvet::platform {

// The interface's origin. Only pages of this origin, in "main", reach the
// command bridge; "main" never navigates anywhere else.
inline constexpr std::string_view kInterfaceScheme = "zolvet-app";
inline constexpr std::string_view kInterfaceOrigin = "zolvet-app://localhost";

// True when `uri` belongs to the interface's origin.
bool is_interface_uri(std::string_view uri);

// True when GTK can open the display the environment names (DISPLAY or
// WAYLAND_DISPLAY). GTK is initialised on the way, as the shell needs anyway.
bool display_can_be_opened();

struct MainWindowSpec {
    std::string title = "Zolvet";
    int width = 1400;
    int height = 900;
    int min_width = 1000;
    int min_height = 700;
    bool decorated = false;
    bool centered = true;
    std::string start_path = "/";  // the page first loaded, on the interface's origin
    RgbaImage icon;                // the default window icon; empty: none
};

// One answer of the interface's origin.
struct AssetReply {
    int status = 200;
    std::string mime_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// A call from the interface page: the reply may be called once, from any thread.
struct BridgeCall {
    std::string window_label;
    std::string cmd;
    Json args;
    std::function<void(bool ok, Json value)> reply;
    // A success already written as JSON text.
    std::function<void(std::string json_text)> reply_json_text;
};

struct GtkShellHandlers {
    // After "main" exists (hidden), once. A thrown zolvet::Error ends the program.
    std::function<void()> setup;
    std::function<void(const std::vector<std::string>& args)> second_instance;
    std::function<void(std::string_view label)> page_load_started;
    // True: the close is prevented.
    std::function<bool(std::string_view label)> close_requested;
    std::function<void(BridgeCall call)> command;
    // Answers a request path of the interface's origin ("/", "/app.js", ...).
    std::function<AssetReply(std::string_view path)> asset;
    // For tests: runs once "main" exists, before setup.
    std::function<void()> ready_for_test;
};

struct GtkShellConfig {
    std::string app_id;
    MainWindowSpec main_window;
    std::filesystem::path data_dir;   // the webview's storage
    std::filesystem::path cache_dir;  // the webview's cache and the tray picture
};

class GtkShell final : public Shell, public Emitter {
public:
    GtkShell(GtkShellConfig config, GtkShellHandlers handlers);
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;
    ~GtkShell() override;

    // Runs the application until its event loop ends; answers the exit
    // status. A second start hands its arguments to the running instance and
    // answers at once.
    int run(const std::vector<std::string>& args);
    // After run(): drops the windows and delivers what is still queued for
    // the main thread (late replies are dropped with the page).
    void shut_down();
    // After run(): runs what is queued for the main thread (answers to the
    // page) for at most `limit`, the windows still there.
    void run_main_queue_for(std::chrono::milliseconds limit);

    // Shell
    void focus_main_window() override;
    void show_window(std::string_view label) override;
    void hide_window(std::string_view label) override;
    void request_exit(int status) override;
    bool has_window(std::string_view label) override;
    void create_preview_window(const PreviewWindow& spec) override;
    void navigate_window(std::string_view label, std::string_view url) override;
    void restore_window(std::string_view label) override;
    void focus_window(std::string_view label) override;
    void request_attention(std::string_view label) override;
    void print_window(std::string_view label) override;
    void set_badge(std::string_view label, std::uint32_t count, const RgbaImage* image) override;
    void show_notification(const ChatNotification& notification, std::function<void()> on_activated) override;
    void install_tray(const TraySpec& spec, std::function<void(std::string_view)> on_menu) override;
    void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) override;
    void confirm_warning(std::string title, std::string message, std::string ok, std::string cancel,
                         std::function<void(std::optional<std::string>)> done) override;

    // Emitter: to the interface page of "main"; any thread.
    void emit(std::string_view name, const Json& payload) override;
    // Room while the events queued for the main thread stay under a bound.
    bool has_room() const override { return room_.has_room(); }
    void when_room(std::function<void()> ready) override { room_.when_room(std::move(ready)); }

    // For tests: runs `body` as the body of an async function in the page of
    // "main" (so it may `await`); `done` gets the JSON text of its result or
    // the error message.
    void run_in_main_page_for_test(std::string body, std::function<void(bool ok, std::string result)> done);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    OutputRoom room_;  // the events' scripts queued for the main thread and not yet run
};

}  // namespace zolvet::platform
