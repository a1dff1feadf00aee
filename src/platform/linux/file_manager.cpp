#include "platform/file_manager.h"

#include <gio/gio.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include <string>
#include <thread>

#include "core/c_text.h"
#include "core/log.h"

namespace zolvet::platform {
namespace {

constexpr std::string_view kLog = "zolvet::platform::file_manager";

// What the request's thread holds; shared with the canceller.
struct Request {
    Request() : cancellable(g_cancellable_new()) {}
    ~Request() { g_object_unref(cancellable); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    GCancellable* cancellable;  // thread-safe: cancels the handshake or the call in progress
};

// The session bus the desktop announced: its address in the environment, or
// the socket in the user's runtime folder. GLib would otherwise start a bus
// (dbus-launch) through a spawn of its own, a daemon that outlives us with
// the signals this thread blocks and ignores; with no bus there is no file
// manager to ask.
std::optional<std::string> session_bus_address() {
    const char* announced = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (announced && *announced) return std::string(announced);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    gchar* escaped = g_dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

bool show_items(const std::string& uri, GCancellable* cancellable) {
    GError* error = nullptr;
    std::optional<std::string> address = session_bus_address();
    if (!address) {
        log::debug(kLog, "no session bus announced");
        return false;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    if (!bus) {
        log::debug(kLog, "session bus unreachable: {}", error->message);
        g_error_free(error);
        return false;
    }
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&items, "s", uri.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, cancellable, &error);
    bool shown = reply != nullptr;
    if (reply) {
        g_variant_unref(reply);
    } else {
        log::debug(kLog, "the file manager did not show the file: {}", error->message);
        g_error_free(error);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return shown;
}

}  // namespace

CancelShowItems show_items_in_file_manager(const std::filesystem::path& path, std::function<void(bool shown)> done) {
    GError* error = nullptr;
    const char* c_path = c_text_or_null(path.native());  // a path cut at a NUL would name another file
    gchar* uri = c_path ? g_filename_to_uri(c_path, nullptr, &error) : nullptr;
    if (!uri) {
        if (error) g_error_free(error);
        done(false);
        return [] {};
    }
    std::string text(uri);
    g_free(uri);
    auto request = std::make_shared<Request>();
    // Left to run: it touches only its own request, and a bus that answers
    // nothing is let go by cancel() (the caller's bound, or the exit).
    std::thread([request, text = std::move(text), done = std::move(done)] {
        pthread_setname_np(pthread_self(), "file-manager");
        done(show_items(text, request->cancellable));
    }).detach();
    return [request] { g_cancellable_cancel(request->cancellable); };
}

}  // namespace zolvet::platform
