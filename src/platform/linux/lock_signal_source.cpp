// logind over GDBus on the system bus: Manager.PrepareForSleep(true) is a
// suspend; for our own session, the Lock signal and LockedHint turning true
// are a screen lock. The connection is private to this thread and lives on
// its own GMainContext, so nothing else in the process shares its dispatch.
// Stopping cancels the handshake and the calls in progress and waits a
// bounded time: a bus that accepts and never answers cannot hold the exit.
#include "platform/lock_signal_source.h"

#include <gio/gio.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"

namespace zolvet::platform {
namespace {

constexpr const char* kTarget = "zolvet::vault_lock_platform";
constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

// What the signal thread uses. The thread holds its own reference, so a
// thread that a frozen bus keeps inside a call can be left behind at exit:
// it touches nothing else, and reports nothing once stopped.
struct SignalThreadState {
    explicit SignalThreadState(std::function<void(LockSignal)> on_signal)
        : on_signal(std::move(on_signal)),
          context(g_main_context_new()),
          loop(g_main_loop_new(context, FALSE)),
          cancellable(g_cancellable_new()) {}
    ~SignalThreadState() {
        g_object_unref(cancellable);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
    SignalThreadState(const SignalThreadState&) = delete;
    SignalThreadState& operator=(const SignalThreadState&) = delete;

    void emit(LockSignal signal) {
        if (!stopped.load()) on_signal(signal);
    }

    std::function<void(LockSignal)> on_signal;
    GMainContext* context;
    GMainLoop* loop;
    GCancellable* cancellable;  // ends the bus handshake and calls at stop()
    std::atomic<bool> stopped{false};
    std::mutex mu;  // guards ended
    std::condition_variable ended_cv;
    bool ended = false;
};

// How long stop() waits for the thread before leaving it to the process end.
constexpr auto kStopLimit = std::chrono::milliseconds(500);

class GdbusLockSignals final : public LockSignalSource {
public:
    explicit GdbusLockSignals(std::function<void(LockSignal)> on_signal)
        : state_(std::make_shared<SignalThreadState>(std::move(on_signal))) {
        thread_ = std::thread([state = state_] {
            run(*state);
            {
                std::lock_guard<std::mutex> lock(state->mu);
                state->ended = true;
            }
            state->ended_cv.notify_all();
        });
    }
    ~GdbusLockSignals() override { stop(); }

    void stop() override {
        if (!thread_.joinable()) return;
        state_->stopped.store(true);
        g_cancellable_cancel(state_->cancellable);
        // Quit from a source dispatched by the loop itself: a quit made
        // before the loop starts running would be lost.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            g_main_loop_ref(state_->loop), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
        g_source_attach(quit, state_->context);
        g_source_unref(quit);
        bool ended = false;
        {
            std::unique_lock<std::mutex> lock(state_->mu);
            ended = state_->ended_cv.wait_for(lock, kStopLimit, [this] { return state_->ended; });
        }
        if (ended) {
            thread_.join();
        } else {
            // A bus that accepted us and never answers a call that cannot be
            // cancelled: exit must not wait for it.
            log::warn(kTarget, "vault_lock_platform: the system bus does not answer; leaving its thread");
            thread_.detach();
        }
    }

private:
    static void on_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         gpointer state) {
        gboolean starting = FALSE;
        if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &starting);
        if (starting) static_cast<SignalThreadState*>(state)->emit(LockSignal::Suspend);
    }
    static void on_lock(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer state) {
        static_cast<SignalThreadState*>(state)->emit(LockSignal::ScreenLock);
    }
    static void on_properties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* params, gpointer state) {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        const gchar* iface = nullptr;
        GVariant* changed = nullptr;
        g_variant_get(params, "(&s@a{sv}@as)", &iface, &changed, nullptr);
        gboolean locked = FALSE;
        bool hinted = g_strcmp0(iface, kSession) == 0 && g_variant_lookup(changed, "LockedHint", "b", &locked);
        g_variant_unref(changed);
        if (hinted && locked) static_cast<SignalThreadState*>(state)->emit(LockSignal::ScreenLock);
    }

    // The object path of our logind session, or empty.
    static std::string session_path(GDBusConnection* bus, GCancellable* cancellable) {
        const char* id = std::getenv("XDG_SESSION_ID");
        for (const char* candidate : {id, "auto"}) {
            if (!candidate || !*candidate) continue;
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(bus, kLogin, kManagerPath, kManager, "GetSession",
                                                          g_variant_new("(s)", candidate), G_VARIANT_TYPE("(o)"),
                                                          G_DBUS_CALL_FLAGS_NONE, 5000, cancellable, &error);
            if (reply) {
                const gchar* path = nullptr;
                g_variant_get(reply, "(&o)", &path);
                std::string out = path;
                g_variant_unref(reply);
                return out;
            }
            g_error_free(error);
            if (g_cancellable_is_cancelled(cancellable)) break;
        }
        return {};
    }

    static void run(SignalThreadState& state) {
        pthread_setname_np(pthread_self(), "vault-lock-sig");
        g_main_context_push_thread_default(state.context);
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, state.cancellable, &error);
        GDBusConnection* bus = nullptr;
        if (address) {
            bus = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, state.cancellable, &error);
            g_free(address);
        }
        if (!bus) {
            if (!state.stopped.load()) {
                log::warn(kTarget, "vault_lock_platform: no system bus (no screen-lock or suspend signal): {}",
                          error ? error->message : "unknown error");
            }
            if (error) g_error_free(error);
            g_main_loop_run(state.loop);  // idle until stop()
            g_main_context_pop_thread_default(state.context);
            return;
        }
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        guint sleep_id = g_dbus_connection_signal_subscribe(bus, kLogin, kManager, "PrepareForSleep", kManagerPath,
                                                            nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_sleep, &state, nullptr);
        guint lock_id = 0;
        guint props_id = 0;
        std::string session = session_path(bus, state.cancellable);
        if (session.empty()) {
            if (!state.stopped.load()) {
                log::warn(kTarget, "vault_lock_platform: no logind session (no screen-lock or suspend signal)");
            }
        } else {
            lock_id = g_dbus_connection_signal_subscribe(bus, kLogin, kSession, "Lock", session.c_str(), nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, on_lock, &state, nullptr);
            props_id = g_dbus_connection_signal_subscribe(bus, kLogin, "org.freedesktop.DBus.Properties",
                                                          "PropertiesChanged", session.c_str(), nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, on_properties, &state, nullptr);
            log::info(kTarget, "vault_lock_platform: suspend/screen-lock signals subscribed");
        }
        g_main_loop_run(state.loop);
        g_dbus_connection_signal_unsubscribe(bus, sleep_id);
        if (lock_id) g_dbus_connection_signal_unsubscribe(bus, lock_id);
        if (props_id) g_dbus_connection_signal_unsubscribe(bus, props_id);
        // Closed without waiting for the bus: a frozen peer must not hold us.
        g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
        g_object_unref(bus);
        // Drain what the close left queued on our context.
        while (g_main_context_iteration(state.context, FALSE)) {
        }
        g_main_context_pop_thread_default(state.context);
    }

    std::shared_ptr<SignalThreadState> state_;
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
