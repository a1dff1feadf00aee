// The application context the program carries built in: identity, the main
// window, the content security policy, plugin settings, the default window
// icon, the interface's permissions and the embedded assets. Nothing is read
// from disk. Built once at start-up, on a thread of its own with an 8 MiB
// stack, before the application object exists; read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_identity.h"
#include "core/json.h"
#include "generated/acl.h"
#include "generated/assets.h"
#include "generated/fs_scope.h"

namespace zolvet::generated {

// The main window. The shell creates it hidden; start-up shows and focuses
// it unless the program was started with "--autostart".
struct WindowConfig {
    std::string_view label = "main";
    std::string_view url = "index.html";  // of the embedded assets
    std::string_view title = kProductName;
    double width = 1400;  // logical pixels
    double height = 900;
    double min_width = 1000;
    double min_height = 700;
    // No maximum size and no position: the window is centred.
    bool center = true;
    bool visible = false;      // hidden at creation
    bool decorations = false;  // the page draws its own title bar
    // Files dragged onto the window reach the page as drag-and-drop events.
    bool native_file_drop = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool focus = true;  // takes focus when shown
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool incognito = false;
    bool javascript = true;
    bool link_previews = true;
    bool https_scheme = false;  // the interface's origin is not https
};

inline constexpr WindowConfig kMainWindow{};

// An RGBA image, 8 bits per channel, rows top to bottom, no padding.
struct IconImage {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width;
    std::uint32_t height;
};

// 256 x 256, 262,144 bytes, stored in the program (not copied).
IconImage default_window_icon() noexcept;

struct PackageInfo {
    std::string_view name = kProductName;
    std::string_view version = kAppVersion;
    std::string_view authors = "you";
    std::string_view description = "Zolvet desktop REST client";
    std::string_view crate_name = "app";
};

struct BuildConfig {
    // A development build loads the interface from here instead of the
    // embedded assets.
    std::string_view dev_url = "http://localhost:3000/";
    std::string_view frontend_dist = "../build";
};

inline constexpr std::string_view kBundleIcons[] = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico",
};

struct AppConfig {
    std::string_view product_name = kProductName;
    std::string_view main_binary_name = kProductName;
    std::string_view version = kAppVersion;
    std::string_view identifier = kAppIdentifier;
    std::span<const WindowConfig> windows;
    std::string_view content_security_policy;
    BuildConfig build;
    std::span<const std::string_view> bundle_icons;
    // {"deep-link": {"desktop": {"schemes": ["zolvet"]}, "mobile": []},
    //  "fs": {"requireLiteralLeadingDot": true}}
    Json plugins;
};

// The resolved permissions handed to the shell.
struct Permissions {
    std::span<const CommandGrant> allowed;
    std::span<const CommandGrant> denied;
    const ScopeList* global_scope;                       // the file-system plugin's
    std::function<const ScopeList*(int)> command_scope;  // numbered from 1
    bool app_manifest = false;  // the program defines no permissions for its own commands
};

struct AppContext {
    AppConfig config;
    PackageInfo package_info;
    std::optional<std::span<const std::uint8_t>> app_icon;  // none
    IconImage default_window_icon;
    std::optional<IconImage> tray_icon;  // none: the setup step builds the tray's
    Permissions permissions;
    const AssetTable* assets;
};

// Builds the context around the assets provider, which it keeps for the
// whole run.
AppContext build_context(const AssetTable& assets);

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Runs `build` on a new thread with a stack of `stack_bytes` and waits for
// it. Answers the context, or the failure text: "unable to create thread
// with 8MiB stack" when the thread cannot be made, "the generated
// application context failed during its creation: <what>" when `build`
// throws.
std::variant<AppContext, std::string> build_context_on_thread(std::function<AppContext()> build,
                                                              std::size_t stack_bytes = kContextStackBytes);

// Start-up's form: builds the context of the embedded assets on its own
// thread; on failure writes the text as one line to standard error and
// exits with status 101.
AppContext build_context_or_exit();

}  // namespace zolvet::generated
