#include "platform/file_manager.h"

#include <gio/gio.h>
#include <pthread.h>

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

bool show_items(const std::string& uri, GCancellable* cancellable) {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    if (!address) {
        log::debug(kLog, "no session bus: {}", error->message);
        g_error_free(error);
        return false;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    g_free(address);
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
