// logind over GDBus on the system bus: Manager.PrepareForSleep(true) is a
// suspend; for our own session, the Lock signal and LockedHint turning true
// are a screen lock. The connection is private to this thread and lives on
// its own GMainContext, so nothing else in the process shares its dispatch.
#include "platform/lock_signal_source.h"

#include <gio/gio.h>
#include <pthread.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "core/log.h"

namespace zolvet::platform {
namespace {

constexpr const char* kTarget = "zolvet::vault_lock_platform";
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

class GdbusLockSignals final : public LockSignalSource {
public:
    explicit GdbusLockSignals(std::function<void(LockSignal)> on_signal) : on_signal_(std::move(on_signal)) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            g_main_loop_unref(loop_);
            g_main_context_unref(context_);
            throw;
        }
    }
    ~GdbusLockSignals() override {
        stop();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    void stop() override {
        if (!thread_.joinable()) return;
        // Quit from a source dispatched by the loop itself: a quit made
        // before the loop starts running would be lost.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(quit, context_);
        g_source_unref(quit);
        thread_.join();
    }

private:
    void emit(LockSignal signal) { on_signal_(signal); }

    static void on_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         gpointer self) {
        gboolean starting = FALSE;
        if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &starting);
        if (starting) static_cast<GdbusLockSignals*>(self)->emit(LockSignal::Suspend);
    }
    static void on_lock(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer self) {
        static_cast<GdbusLockSignals*>(self)->emit(LockSignal::ScreenLock);
    }
    static void on_properties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* params, gpointer self) {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        const gchar* iface = nullptr;
        GVariant* changed = nullptr;
        g_variant_get(params, "(&s@a{sv}@as)", &iface, &changed, nullptr);
        gboolean locked = FALSE;
        bool hinted = g_strcmp0(iface, kSession) == 0 && g_variant_lookup(changed, "LockedHint", "b", &locked);
        g_variant_unref(changed);
        if (hinted && locked) static_cast<GdbusLockSignals*>(self)->emit(LockSignal::ScreenLock);
    }

    // The object path of our logind session, or empty.
    std::string session_path(GDBusConnection* bus) {
        const char* id = std::getenv("XDG_SESSION_ID");
        for (const char* candidate : {id, "auto"}) {
            if (!candidate || !*candidate) continue;
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(bus, kLogin, kManagerPath, kManager, "GetSession",
                                                          g_variant_new("(s)", candidate), G_VARIANT_TYPE("(o)"),
                                                          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            if (reply) {
                const gchar* path = nullptr;
                g_variant_get(reply, "(&o)", &path);
                std::string out = path;
                g_variant_unref(reply);
                return out;
            }
            g_error_free(error);
        }
        return {};
    }

    void run() {
        pthread_setname_np(pthread_self(), "vault-lock-sig");
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        GDBusConnection* bus = nullptr;
        if (address) {
            bus = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (!bus) {
            log::warn(kTarget, "vault_lock_platform: no system bus (no screen-lock or suspend signal): {}",
                      error ? error->message : "unknown error");
            if (error) g_error_free(error);
            g_main_loop_run(loop_);  // idle until stop()
            g_main_context_pop_thread_default(context_);
            return;
        }
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        guint sleep_id = g_dbus_connection_signal_subscribe(bus, kLogin, kManager, "PrepareForSleep", kManagerPath,
                                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_sleep, this, nullptr);
        guint lock_id = 0;
        guint props_id = 0;
        std::string session = session_path(bus);
        if (session.empty()) {
            log::warn(kTarget, "vault_lock_platform: no logind session (no screen-lock or suspend signal)");
        } else {
            lock_id = g_dbus_connection_signal_subscribe(bus, kLogin, kSession, "Lock", session.c_str(), nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, on_lock, this, nullptr);
            props_id = g_dbus_connection_signal_subscribe(bus, kLogin, "org.freedesktop.DBus.Properties",
                                                          "PropertiesChanged", session.c_str(), nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, on_properties, this, nullptr);
            log::info(kTarget, "vault_lock_platform: suspend/screen-lock signals subscribed");
        }
        g_main_loop_run(loop_);
        g_dbus_connection_signal_unsubscribe(bus, sleep_id);
        if (lock_id) g_dbus_connection_signal_unsubscribe(bus, lock_id);
        if (props_id) g_dbus_connection_signal_unsubscribe(bus, props_id);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        // Drain what the close left queued on our context.
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    std::function<void(LockSignal)> on_signal_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<LockSignalSource> start_lock_signal_source(std::function<void(LockSignal)> on_signal) {
    try {
        return std::make_unique<GdbusLockSignals>(std::move(on_signal));
    } catch (const std::exception& e) {
        log::warn(kTarget, "vault_lock_platform: could not spawn signal thread: {}", e.what());
        return nullptr;
    }
}

}  // namespace zolvet::platform
