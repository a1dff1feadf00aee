/*
 * Carries out the interface's window, notification and badge commands. Handlers read their
 * arguments from the Invocation, and those that act go on to the shell, the file system or a
 * managed state. A handler that succeeds answers null, except that saving an icon answers the
 * file's path. Failures found here leave as Error, often with a prefix naming the step.
 * register_window_commands ties the handlers to the names they are called by.
 */
#include "app/window_commands.h"

#include <filesystem>
#include <system_error>

#include "core/atomic_file.h"
#include "core/base64.h"
#include "core/base64_diagnosis.h"
#include "fs_guard/nul_path.h"
#include "lib/app.h"
#include "lib/shell_events.h"
#include "platform/image.h"
#include "platform/open_folder.h"
#include "platform/shell.h"
#include "lib/path_arg.h"

namespace zolvet::lib {
namespace {

// Counts the characters kept, not those read, so a name has at most 68 bytes with its ".png".
constexpr std::size_t kIconKeyLimit = 64;

// Turns a null shell into an Error, so handlers can use the reference without a check of their
// own.
platform::Shell& shell_of(App& app) {
    platform::Shell* shell = app.shell();
    if (!shell) throw Error("no application shell");
    return *shell;
}

// Strict standard Base64, failing with the decoder's description.
std::string decode_or_fail(std::string_view text) {
    std::optional<std::string> bytes = decode_base64(text);
    if (!bytes) throw Error("decode failed: " + describe_base64_failure(text));
    return std::move(*bytes);
}

// Length of the UTF-8 white-space character (Unicode White_Space) starting at
// `i`, or 0 when the character there is something else.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    // Past the end this yields 0, which fits no continuation byte, so a sequence cut short there
    // is not taken for white space. The cast keeps bytes from 0x80 up from comparing as negative.
    auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    unsigned b0 = byte(i);
    if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
    unsigned b1 = byte(i + 1), b2 = byte(i + 2);
    if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return 2;
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    // U+2000 to U+200A, U+2028, U+2029 and U+202F. U+200B (E2 80 8B) lacks the White_Space
    // property and is not matched.
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the UTF-8 white-space character ending just before `end`.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    // The length must match exactly, so the character found ends at `end`. For "a" and U+00A0 (61
    // C2 A0) with end 3, length 1 sees A0 and gets 0, then length 2 sees C2 A0 and returns 2.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (white_space_at(s, end - len) == len) return len;
    }
    return 0;
}

Json reveal_in_explorer(Invocation& in) {
    auto local_id = in.arg<std::string>("localId");
    std::optional<std::string> root_path = in.opt<lib::LocalPath>("rootPath");
    // A path of white space alone becomes empty and counts as not given.
    std::string path = root_path ? trim_unicode_whitespace(*root_path) : std::string();
    if (path.empty()) {
        throw Error("No folder path was given for workspace " + local_id + " \u2014 the caller must resolve it");
    }
    fs_guard::refuse_nul_in_path(path);
    std::error_code ec;
    // With ec, a path that cannot be examined gives false instead of throwing, and is reported as
    // not found too.
    if (!std::filesystem::is_directory(path, ec)) throw Error("Workspace folder not found: " + path);
    try {
        platform::open_folder(path, in.app().runtime().io().get_executor());
    } catch (const Error& e) {
        throw Error("Failed to open folder: " + e.text());
    }
    return nullptr;
}

Json set_close_to_tray(Invocation& in) {
    auto flag = in.state<CloseToTray>("state");
    bool enabled = in.arg<bool>("enabled");
    flag->enabled.store(enabled);
    return nullptr;
}

Json webview_print(Invocation& in) {
    const std::string& label = in.window("webview");
    shell_of(in.app()).print_window(label);
    return nullptr;
}

Json save_notification_icon(Invocation& in) {
    auto key = in.arg<std::string>("key");
    auto base64_png = in.arg<std::string>("base64Png");
    // Decoded before the folder is made, so bad Base64 leaves nothing on disk.
    std::string bytes = decode_or_fail(base64_png);
    const std::filesystem::path& cache = in.app().paths().cache_dir;
    if (cache.empty()) throw Error("cache path unavailable: no cache folder");
    std::filesystem::path folder = cache / "notif-icons";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw Error("mkdir failed: " + ec.message());
    std::filesystem::path file = folder / notification_icon_file_name(key);
    try {
        // Replaces an earlier icon of the same name by rename, so a reader finds the old picture
        // or the new one, not a part.
        write_file_atomically(file, bytes);
    } catch (const std::system_error& e) {
        throw Error("write failed: " + e.code().message());
    }
    return file.string();
}

Json show_chat_notification(Invocation& in) {
    App& app = in.app();
    platform::ChatNotification notification;
    notification.title = in.arg<std::string>("title");
    notification.body = in.arg<std::string>("body");
    notification.icon_path = in.opt<std::string>("icon");
    // Each notification keeps its own channel, not the latest one's.
    Json channel = in.opt<Json>("channelId").value_or(Json(nullptr));
    try {
        // A click can come after this handler has returned: channel is copied into the callback,
        // while app is held by reference and must still exist then.
        shell_of(app).show_notification(notification, [&app, channel] {
            show_main_window(app);
            app.emit("chat-notification-clicked", channel);
        });
    } catch (const Error& e) {
        // A missing shell ends up here too, as "toast failed: no application shell".
        throw Error("toast failed: " + e.text());
    }
    return nullptr;
}

Json set_taskbar_badge(Invocation& in) {
    const std::string& label = in.window("window");
    auto count = in.arg<std::uint32_t>("count");
    auto icon = in.opt<std::string>("iconPngBase64");
    // Looked up before the count is tested, so clearing needs a shell as well.
    platform::Shell& shell = shell_of(in.app());
    // Clearing never looks at the picture, so it works without a valid one.
    if (count == 0) {
        shell.set_badge(label, 0, nullptr);
        return nullptr;
    }
    if (!icon) throw Error("missing overlay icon for non-zero count");
    platform::RgbaImage image = platform::decode_image(decode_or_fail(*icon));
    shell.set_badge(label, count, &image);
    return nullptr;
}

// Window styling the interface asks for on other systems: the arguments are
// read (and must decode), nothing changes here.
Json reposition_traffic_lights(Invocation& in) {
    in.window("window");
    in.opt<double>("offsetX");
    in.opt<double>("offsetY");
    return nullptr;
}

Json enable_modern_window_style(Invocation& in) {
    in.window("window");
    in.opt<double>("cornerRadius");
    in.opt<double>("offsetX");
    in.opt<double>("offsetY");
    return nullptr;
}

Json enable_rounded_corners(Invocation& in) {
    in.window("window");
    in.opt<double>("offsetX");
    in.opt<double>("offsetY");
    return nullptr;
}

Json open_devtools(Invocation&) { throw Error("devtools_disabled_in_release"); }

}  // namespace

// Dropped characters leave no mark: "../a b" gives "ab.png", the same file as "ab", and no
// separator or dot of the key gets into the name.
std::string notification_icon_file_name(std::string_view key) {
    std::string name;
    for (char c : key) {
        if (name.size() == kIconKeyLimit) break;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (keep) name.push_back(c);
    }
    if (name.empty()) name = "avatar";
    return name + ".png";
}

std::string trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (std::size_t n = white_space_at(text, begin)) begin += n;
    std::size_t end = text.size();
    // For text of white space alone, begin has reached the size already and the result is empty.
    // Otherwise a character that is not white space stands at begin and stops this loop.
    while (end > begin) {
        std::size_t n = white_space_before(text, end);
        if (n == 0) break;
        end -= n;
    }
    return std::string(text.substr(begin, end - begin));
}

void register_window_commands(CommandRegistry& commands) {
    commands.bind("reveal_in_explorer", &reveal_in_explorer);
    commands.bind("set_close_to_tray", &set_close_to_tray);
    commands.bind("webview_print", &webview_print);
    commands.bind("save_notification_icon", &save_notification_icon);
    commands.bind("show_chat_notification", &show_chat_notification);
    commands.bind("set_taskbar_badge", &set_taskbar_badge);
    commands.bind("reposition_traffic_lights", &reposition_traffic_lights);
    commands.bind("enable_modern_window_style", &enable_modern_window_style);
    commands.bind("enable_rounded_corners", &enable_rounded_corners);
    commands.bind("open_devtools", &open_devtools);
}

}  // namespace zolvet::lib
