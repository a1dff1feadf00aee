/*
 * Puts the web interface into a GTK window and carries traffic both ways between its page and the
 * program. The first command line builds the main window, whose page loads through a custom URI
 * scheme; calls arrive as script messages, pass the origin and token checks and go to the command
 * handler, while answers and events return as scripts evaluated in the page. State sits in one
 * Impl that signal handlers and queued closures reach by raw pointer. GTK work belongs to the main
 * thread: some methods hop there, the others must be called there. shut_down releases it all and
 * may run again.
 */
#include "platform/linux/gtk_shell.h"

#include <algorithm>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/call_request.h"
#include "core/error.h"
#include "core/event_name.h"
#include "core/log.h"
#include "platform/image.h"

namespace zolvet::platform {
namespace {

constexpr std::string_view kLog = "zolvet::platform::gtk_shell";
constexpr std::string_view kMain = "main";
// The same name appears in the page's messageHandlers lookup in kBridgeScript and in the detail of
// the "script-message-received" signal. All three must change together, or calls from the page
// reach no handler.
constexpr const char* kBridgeHandler = "zolvet";
constexpr const char* kTrayIconName = "zolvet-tray";

// Injected at document start into the top frame of "main" only. Every call
// carries the token, which frames of other origins inside the page cannot read.
constexpr std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  if (window.__ZOLVET__) return;
  const token = '@TOKEN@';
  const channel = window.webkit.messageHandlers.zolvet;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const bridge = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        channel.postMessage(JSON.stringify({ token, id, cmd, args: args === undefined ? {} : args }));
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => { const set = listeners.get(event); if (set) set.delete(handler); };
    },
    _reply(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value); else call.reject(value);
    },
    _event(event, payload) {
      for (const handler of Array.from(listeners.get(event) || [])) {
        try { handler({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__ZOLVET__', { value: Object.freeze(bridge) });
})();)JS";

// Drops one reference, so a GRef must be given a reference of its own, never a borrowed pointer.
template <class T>
struct GObjectDeleter {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectDeleter<T>>;

// Receives a GError through `&holder.error` and frees it on every way out of the scope, a throw
// included. message() copies the text, so an Error built from it does not depend on the holder.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() { g_clear_error(&error); }
    std::string message() const { return error ? error->message : "unknown error"; }
};

// 24 random bytes written as 48 hex digits. Hex needs no escaping, so the result can be pasted
// between the quotes of the bridge script as it is.
std::string random_token() {
    unsigned char bytes[24];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        // getrandom may deliver fewer bytes than asked or fail when a signal interrupts it. A
        // failed call leaves `got` as it was and the loop asks again for the rest.
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::string hex;
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

// A JSON text as a JavaScript expression: JSON is one, apart from the two
// line separators older engines refuse inside strings.
std::string json_text_for_script(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
            out += "\\u2028";
            i += 2;
        } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            out += "\\u2029";
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Throws when the value cannot be written as JSON, for example on invalid UTF-8; callers that take
// foreign text catch this.
std::string json_for_script(const Json& value) { return json_text_for_script(to_compact(value)); }

// Runs `fn` on the main thread: at once when called there, else queued.
void on_main_thread(std::function<void()> fn) {
    // GLib passes a single pointer, so the function moves to the heap. The destroy notify frees it
    // after the run, and also when the source is dropped without running. `fn` must not throw,
    // since the exception would have to cross GLib's C frames.
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// A matching prefix alone is not enough: the origin must end there or be followed by a path, query
// or fragment. The origin plus "/a" passes, while the origin plus "x" names another host and is
// refused, as is one with a ":" and a port.
bool is_interface_uri(std::string_view uri) {
    if (uri.substr(0, kInterfaceOrigin.size()) != kInterfaceOrigin) return false;
    if (uri.size() == kInterfaceOrigin.size()) return true;
    char next = uri[kInterfaceOrigin.size()];
    return next == '/' || next == '?' || next == '#';
}

// Unlike gtk_init, gtk_init_check returns false instead of ending the process when there is no
// display, which leaves the caller to decide what to do.
bool display_can_be_opened() {
    return gtk_init_check(nullptr, nullptr);
}

// Signal handlers get this object as their `data` and queued closures capture its address, so it
// must not move and must outlive both. Its GTK pointers and the preview map have no lock: they are
// read and written on the main thread.
struct GtkShell::Impl {
    GtkShellConfig config;
    GtkShellHandlers handlers;
    // Made once for each Impl, written into the bridge script and compared with the token of each
    // incoming call.
    std::string token = random_token();

    GtkApplication* app = nullptr;
    // Set by the first command line handled here; any later one is passed on as a second instance.
    bool started = false;
    // When set, run() answers this instead of the status of the main loop.
    std::optional<int> exit_status;

    // Null until create_main_window and again once the window is destroyed. Neither this nor
    // main_view holds a reference of its own; on_main_destroyed clears both.
    GtkWidget* main_window = nullptr;
    WebKitWebView* main_view = nullptr;
    // An owned reference, released in shut_down after the windows that use it.
    WebKitWebContext* context = nullptr;

    // The transparent comparator lets window_of search with a string_view without building a
    // string.
    std::map<std::string, GtkWidget*, std::less<>> previews;  // by label; removed when destroyed

    AppIndicator* indicator = nullptr;
    // Holds its own reference, taken in install_tray, besides the one the indicator takes.
    GtkWidget* tray_menu = nullptr;
    std::function<void(std::string_view)> on_tray_menu;
    std::string tray_title;

    // The activation callback of one shown notification.
    struct Toast {
        std::function<void()> on_activated;
    };
    // Each entry stands for one reference, dropped by on_toast_closed or by shut_down, whichever
    // takes the entry out first.
    std::set<NotifyNotification*> notifications;  // shown and not yet closed
    // Set by the first notification that reaches libnotify; tells shut_down whether notify_uninit
    // is due.
    bool notify_ready = false;

    // --- application ---------------------------------------------------------

    static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
        // Runs in the primary instance, both for its own start and for command lines that later
        // processes forward. The arguments are copied first because the GLib array is freed before
        // any handler runs.
        auto* self = static_cast<Impl*>(data);
        int argc = 0;
        gchar** argv = g_application_command_line_get_arguments(line, &argc);
        std::vector<std::string> args(argv, argv + argc);
        g_strfreev(argv);
        // A local command line can also come in after the start; without the `started` test it
        // would build a second main window.
        if (g_application_command_line_get_is_remote(line) || self->started) {
            if (self->handlers.second_instance) self->handlers.second_instance(args);
            return 0;
        }
        self->started = true;
        // The window comes before the handlers, so setup can already use it, for instance to give
        // a dialog a parent.
        self->create_main_window();
        if (self->handlers.ready_for_test) self->handlers.ready_for_test();
        try {
            if (self->handlers.setup) self->handlers.setup();
        } catch (const Error& e) {
            std::fprintf(stderr, "Zolvet: setup failed: %s\n", e.text().c_str());
            // Quitting alone would end run() with the loop's own status, and this function answers
            // 0 here too; the stored 1 is what makes the failure visible to the caller.
            self->exit_status = 1;
            g_application_quit(G_APPLICATION(self->app));
        }
        return 0;
    }

    // --- the main window -----------------------------------------------------

    void create_main_window() {
        std::string data_dir = (config.data_dir / "webview").string();
        std::string cache_dir = (config.cache_dir / "webview").string();
        // The context takes its own reference to the manager, so this one may end with the
        // function.
        GRef<WebKitWebsiteDataManager> data_manager(
            webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                            cache_dir.c_str(), nullptr));
        context = webkit_web_context_new_with_website_data_manager(data_manager.get());
        // The scheme has to be known to the context before the view loads its first page, which
        // comes from that very scheme.
        webkit_web_context_register_uri_scheme(context, std::string(kInterfaceScheme).c_str(), &Impl::on_scheme_request,
                                               this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        // WebKit gives a custom scheme no special standing by itself. Registered as secure, its
        // pages are not treated as insecure content; registered as CORS-enabled, the scheme can be
        // the target of cross-origin requests.
        webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kInterfaceScheme).c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kInterfaceScheme).c_str());

        GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
        // Connected before the handler is registered, so no message can arrive while nobody
        // listens.
        g_signal_connect(content.get(), "script-message-received::zolvet", G_CALLBACK(&Impl::on_script_message), this);
        webkit_user_content_manager_register_script_message_handler(content.get(), kBridgeHandler);
        std::string script(kBridgeScript);
        // 7 is the length of "@TOKEN@", which must stay in the script exactly once: only the first
        // occurrence is replaced, and a missing one would make replace() throw.
        script.replace(script.find("@TOKEN@"), 7, token);
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), user_script);
        webkit_user_script_unref(user_script);

        GRef<WebKitSettings> settings(webkit_settings_new());
        webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);

        // The context and the content manager can be set only while the view is constructed, hence
        // g_object_new with properties instead of setters afterwards.
        main_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                                 content.get(), "settings", settings.get(), nullptr));
        g_signal_connect(main_view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
        g_signal_connect(main_view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
        g_signal_connect(main_view, "create", G_CALLBACK(&Impl::on_create), this);

        const MainWindowSpec& spec = config.main_window;
        main_window = gtk_application_window_new(app);
        // The label travels with the window, so a handler that gets just the widget can tell which
        // window it is. GTK frees the copy with the window. kMain views a literal, so data() ends
        // in a NUL as g_strdup needs.
        g_object_set_data_full(G_OBJECT(main_window), "zolvet-label", g_strdup(kMain.data()), g_free);
        gtk_window_set_title(GTK_WINDOW(main_window), spec.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(main_window), spec.width, spec.height);
        GdkGeometry hints{};
        hints.min_width = spec.min_width;
        hints.min_height = spec.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(main_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_decorated(GTK_WINDOW(main_window), spec.decorated ? TRUE : FALSE);
        if (spec.centered) gtk_window_set_position(GTK_WINDOW(main_window), GTK_WIN_POS_CENTER);
        // An empty icon gives null and the window keeps GTK's default. The window takes its own
        // reference, so the local one is dropped.
        if (GdkPixbuf* icon = pixbuf_from_rgba(spec.icon)) {
            gtk_window_set_icon(GTK_WINDOW(main_window), icon);
            g_object_unref(icon);
        }
        gtk_container_add(GTK_CONTAINER(main_window), GTK_WIDGET(main_view));
        gtk_widget_show(GTK_WIDGET(main_view));
        g_signal_connect(main_window, "delete-event", G_CALLBACK(&Impl::on_delete_event), this);
        g_signal_connect(main_window, "destroy", G_CALLBACK(&Impl::on_main_destroyed), this);
        // The load comes last: by now the signals, the script and the scheme are in place, so the
        // first page start is reported like any later one.
        webkit_web_view_load_uri(main_view, (std::string(kInterfaceOrigin) + spec.start_path).c_str());
    }

    // A copy of the pixels in a new pixbuf; nullptr for an empty image.
    static GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image) {
        // The pixel data must be exactly width * height * 4 bytes: a 16 x 16 image needs 1024. Any
        // other length gives null, since the row copies below trust the dimensions. The factors
        // are widened before multiplying, so the product is not computed in int.
        if (image.width <= 0 || image.height <= 0 ||
            image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
            return nullptr;
        }
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height);
        if (!pixbuf) return nullptr;
        // The pixbuf chooses its own distance between rows, which may exceed width * 4, so rows
        // are copied one by one: row y starts at y * row in the source and at y * stride in the
        // target.
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        guchar* dst = gdk_pixbuf_get_pixels(pixbuf);
        const std::size_t row = static_cast<std::size_t>(image.width) * 4;
        for (int y = 0; y < image.height; ++y) {
            std::copy_n(image.pixels.data() + row * static_cast<std::size_t>(y), row,
                        dst + static_cast<std::ptrdiff_t>(y) * stride);
        }
        return pixbuf;
    }

    // Null for an unknown label, and for "main" before it is built or after it is destroyed. Reads
    // the map without a lock, so it belongs on the main thread.
    GtkWidget* window_of(std::string_view label) const {
        if (label == kMain) return main_window;
        auto it = previews.find(label);
        return it == previews.end() ? nullptr : it->second;
    }

    // A preview window: a plain webview of its own (no bridge script, no
    // message handler, the default web context), closed through the same
    // close handler as every window.
    GtkWidget* create_preview(const PreviewWindow& spec) {
        // Builds the window and shows the view inside it, but leaves the window hidden and the
        // page unloaded; create_preview_window sets title and limits, loads the address and shows
        // it.
        GtkWidget* view = webkit_web_view_new();
        g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_preview_load_changed), this);
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_application_add_window(app, GTK_WINDOW(window));
        // Must be set before the first load, because on_preview_load_changed reads the label back
        // from the window around the view.
        g_object_set_data_full(G_OBJECT(window), "zolvet-label", g_strdup(spec.label.c_str()), g_free);
        gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
        gtk_container_add(GTK_CONTAINER(window), view);
        gtk_widget_show(view);
        g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete_event), this);
        g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_preview_destroyed), this);
        // emplace keeps an existing entry, which would leave the new window out of the map;
        // create_preview_window refuses a label in use before it calls here.
        previews.emplace(spec.label, window);
        return window;
    }

    static void on_preview_destroyed(GtkWidget* window, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Searches by pointer, as the signal brings the widget and not the label. The loop in
        // shut_down relies on this removal to come to an end.
        std::erase_if(self->previews, [window](const auto& entry) { return entry.second == window; });
    }

    static void on_preview_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (event != WEBKIT_LOAD_STARTED || !self->handlers.page_load_started) return;
        // The signal names the view, while the label hangs on its window. A view outside any
        // window is its own toplevel and has no label, so nothing is reported for it.
        GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
        const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "zolvet-label"));
        if (label) self->handlers.page_load_started(label);
    }

    static void on_main_destroyed(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // With these cleared, scripts still queued are dropped by evaluate_in_main and window_of
        // finds no main window, instead of touching a destroyed widget.
        self->main_window = nullptr;
        self->main_view = nullptr;
    }

    static gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "zolvet-label"));
        if (!label || !self->handlers.close_requested) return FALSE;
        // TRUE stops GTK's default handling, which destroys the window. So a handler that answers
        // true keeps the window open, and false lets it close; without a label or handler it
        // closes.
        return self->handlers.close_requested(label) ? TRUE : FALSE;
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (view != self->main_view) return;
        // At the commit the view's URI is that of the new page. The replacement load matches the
        // origin, so this does not repeat endlessly. An about:blank main page passes
        // on_decide_policy, which needs it for frames, but is replaced here.
        if (event == WEBKIT_LOAD_COMMITTED && !self->main_shows_interface()) {
            // A second line behind the navigation policy.
            webkit_web_view_load_uri(view, (std::string(kInterfaceOrigin) + "/").c_str());
            return;
        }
        if (event != WEBKIT_LOAD_STARTED) return;
        if (self->handlers.page_load_started) self->handlers.page_load_started(kMain);
    }

    // "main" stays on the interface's origin: navigations to other origins
    // (frames included: WebKitGTK does not tell them apart here) and new
    // windows are refused.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        // FALSE leaves a decision to WebKit's default and TRUE says it was settled here, so every
        // refusal pairs ignore() with TRUE. Responses and other types fall through to the default.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The two about: addresses are what empty frames and frames with inline content load. A
        // request without a URI is refused like a foreign one.
        if (uri && (is_interface_uri(uri) || std::string_view(uri) == "about:blank" ||
                    std::string_view(uri) == "about:srcdoc")) {
            return FALSE;
        }
        log::warn(kLog, "refused navigation of main away from the interface's origin");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // Null tells WebKit that no view was made for the page's request to open one.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    // --- the interface's origin ---------------------------------------------

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // Only the main window's own origin is served: no other host, no
        // other webview.
        if (webkit_uri_scheme_request_get_web_view(request) != self->main_view || !uri || !is_interface_uri(uri) ||
            !self->handlers.asset) {
            // A refused request must be finished as well, or the page would keep waiting for it.
            // The error is copied by the call, so it is freed here.
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not served");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // Called on the main thread and answered in the same step, so a slow handler holds up the
        // whole interface.
        AssetReply reply = self->handlers.asset(webkit_uri_scheme_request_get_path(request));
        // g_bytes_new copies the body, and the stream keeps its own reference to that copy, so
        // neither `reply` nor `bytes` has to live until WebKit has read it.
        GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
        GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
        g_bytes_unref(bytes);
        GRef<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(reply.body.size())));
        webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(reply.status), nullptr);
        if (!reply.mime_type.empty()) webkit_uri_scheme_response_set_content_type(response.get(), reply.mime_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    // --- the command bridge --------------------------------------------------

    bool main_shows_interface() const {
        // Checked in both directions: before a call from the page is accepted and before a script
        // is evaluated in it. False without a window or before a URI is known.
        if (!main_view) return false;
        const char* uri = webkit_web_view_get_uri(main_view);
        return uri && is_interface_uri(uri);
    }

    // Takes one call from the page through its checks in order: origin, text, shape, token, id.
    // Failures up to the id are at most logged, as there is no promise to settle by then; after it
    // a fault goes back through `reply`. A call that passes is handed to the command handler
    // together with its two answer functions.
    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Checked on every call: the page of "main" must be of our origin.
        if (!self->main_shows_interface()) {
            log::warn(kLog, "bridge call refused: main does not show the interface's origin");
            return;
        }
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        // The message may carry a passphrase: wiped before it is freed.
        std::unique_ptr<char, void (*)(char*)> text(jsc_value_to_string(value), [](char* p) {
            // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is
            // freed right after.
            OPENSSL_cleanse(p, std::strlen(p));
            g_free(p);
        });
        std::optional<CallRequest> message = read_call_request(text.get());
        if (!message) {
            log::warn(kLog, "bridge message refused: not a call");
            return;
        }
        const RawMember* token = message->member("token");
        std::optional<Json> token_value = token ? try_parse_strict(token->value) : std::nullopt;
        // A token that is missing, does not parse or is not a JSON string is treated like a wrong
        // one.
        if (!token_value || !token_value->is_string() || token_value->get<std::string>() != self->token) {
            log::warn(kLog, "bridge call refused: wrong token");
            return;
        }
        // The page's promise is settled through the id: without one the
        // call cannot be answered at all.
        if (!message->id.is_number_integer()) {
            log::warn(kLog, "bridge call refused: no call id");
            return;
        }
        const std::int64_t call_id = message->id.get<std::int64_t>();
        // The answer functions may be called long after this handler has returned and from other
        // threads: they build the text where they are called and leave the page to the main
        // thread. They hold just the Impl pointer and the id, so Impl must still exist then.
        Impl* impl = self;
        auto reply = [impl, call_id](bool ok, Json answer) {
            std::string value;
            try {
                value = json_for_script(answer);
            } catch (const std::exception& e) {
                // An answer that cannot be written (invalid UTF-8) fails the call instead.
                ok = false;
                // Rejects the page's promise with the reason, so it does not stay pending.
                value = json_for_script(Json(e.what()));
            }
            // Call 7 answered with {"a":1} becomes
            // window.__ZOLVET__&&window.__ZOLVET__._reply(7,true,{"a":1}); and the leading test
            // makes it do nothing in a page without the bridge. _reply forgets an id once it is
            // settled, so a second answer has no effect.
            std::string script = fmt::format("window.__ZOLVET__&&window.__ZOLVET__._reply({},{},{});", call_id,
                                              ok ? "true" : "false", value);
            on_main_thread([impl, script = std::move(script)] { impl->evaluate_in_main(script); });
        };
        // The id was readable but the call itself was not acceptable, so the page gets the reason
        // as a rejection.
        if (message->fault) {
            reply(false, Json(*message->fault));
            return;
        }
        BridgeCall call;
        // The message handler is registered on the main view's content manager alone, so the label
        // is fixed.
        call.window_label = std::string(kMain);
        call.cmd = std::move(message->name);
        call.args = std::move(message->args);
        call.reply = std::move(reply);
        // For answers that are already JSON text: they skip the parse and the rewrite and always
        // count as success. The text becomes part of a script, so it must be one complete JSON
        // value.
        call.reply_json_text = [impl, call_id](std::string json_text) {
            std::string script = fmt::format("window.__ZOLVET__&&window.__ZOLVET__._reply({},true,{});", call_id,
                                              json_text_for_script(json_text));
            on_main_thread([impl, script = std::move(script)] { impl->evaluate_in_main(script); });
        };
        // Logs the name and the id but not the arguments, which may hold a passphrase.
        log::debug(kLog, "bridge call {} ({})", call.cmd, call_id);
        if (self->handlers.command) self->handlers.command(std::move(call));
    }

    void evaluate_in_main(const std::string& script) {
        // Asked again here because a script can wait in the queue while the page changes or the
        // window goes away. The result is not looked at: no callback is given.
        if (!main_shows_interface()) return;
        webkit_web_view_evaluate_javascript(main_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    // --- tray ----------------------------------------------------------------

    static void on_tray_item(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "zolvet-id"));
        // The id was attached to the item in install_tray, so one handler serves all entries.
        if (id && self->on_tray_menu) self->on_tray_menu(id);
    }

    // The tray shows a picture from a file: the built-in one when it decodes,
    // else the window icon, else none (empty name). Answers the file's path:
    // a full path, not a name in an added theme folder, since the
    // indicator's fallback icon reads past the theme's search path when a
    // folder is added.
    std::string tray_icon_path(std::string_view png) {
        std::filesystem::path dir = config.cache_dir / "tray";
        std::filesystem::path file = dir / (std::string(kTrayIconName) + ".png");
        std::error_code ec;
        // A failure is not examined here; it shows when the file is written below.
        std::filesystem::create_directories(dir, ec);
        bool decodes = false;
        try {
            // Decoded only to learn whether it is readable. The pixels are thrown away and the
            // original bytes are written to the file.
            decode_image(png);
            decodes = true;
        } catch (const Error& e) {
            log::warn(kLog, "tray picture does not decode: {}", e.text());
        }
        try {
            if (decodes) {
                write_file_atomically(file, png);
                return file.string();
            }
        } catch (const std::exception& e) {
            log::warn(kLog, "tray picture not written: {}", e.what());
            // No attempt with the window icon here: it would go to the same path that has just
            // failed.
            return {};
        }
        GRef<GdkPixbuf> icon(pixbuf_from_rgba(config.main_window.icon));
        // The window icon may be empty too; the tray then starts with an empty icon name.
        if (!icon) return {};
        GErrorHolder error;
        if (!gdk_pixbuf_save(icon.get(), file.c_str(), "png", &error.error, nullptr)) {
            log::warn(kLog, "window icon not written for the tray: {}", error.message());
            return {};
        }
        return file.string();
    }

    // --- notifications -------------------------------------------------------

    static void on_toast_action(NotifyNotification*, char*, gpointer data) {
        // The Toast belongs to the notification's action and is freed by the function given with
        // it, not here.
        auto* toast = static_cast<Toast*>(data);
        if (toast->on_activated) toast->on_activated();
    }

    static void on_toast_closed(NotifyNotification* notification, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Releases the reference only when the entry was still in the set, so it is given up once
        // even if shut_down has already emptied the set.
        if (self->notifications.erase(notification)) g_object_unref(notification);
    }
};

// Stores the settings only; GTK objects appear in run(), and the window when its first command
// line is handled.
GtkShell::GtkShell(GtkShellConfig config, GtkShellHandlers handlers) : impl_(std::make_unique<Impl>()) {
    impl_->config = std::move(config);
    impl_->handlers = std::move(handlers);
}

GtkShell::~GtkShell() { shut_down(); }

// Blocks until the application ends, either because its last window is gone or because
// request_exit stops it. The application object stays until shut_down.
int GtkShell::run(const std::vector<std::string>& args) {
    impl_->app = gtk_application_new(impl_->config.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(impl_->app, "command-line", G_CALLBACK(&Impl::on_command_line), impl_.get());
    std::vector<char*> argv;
    // GLib wants writable, null-terminated arguments, so the strings are copied and must live
    // until the call returns. Two arguments give three pointers, while the count passed stays 2.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(impl_->app), static_cast<int>(args.size()), argv.data());
    // No main loop takes events any more: nothing may wait for room.
    room_.open();
    return impl_->exit_status.value_or(status);
}

// Handles what is already queued without ever sleeping, and stops at the first empty look or at
// the limit. The time is checked between callbacks, so one long callback can run past it.
void GtkShell::run_main_queue_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && g_main_context_iteration(nullptr, FALSE)) {
    }
}

// The order matters: windows go first, then tray and notifications, then the queue is drained
// while Impl still exists, because queued closures hold its address. Context and application
// follow. Each pointer is cleared as it is released, so the destructor can repeat the call after
// an explicit one.
void GtkShell::shut_down() {
    Impl& s = *impl_;
    while (!s.previews.empty()) gtk_widget_destroy(s.previews.begin()->second);  // removes itself
    if (s.main_window) gtk_widget_destroy(s.main_window);
    if (s.indicator) {
        g_object_unref(s.indicator);
        s.indicator = nullptr;
    }
    if (s.tray_menu) {
        // Destroying takes the menu apart, and the unref then gives back the reference that
        // install_tray took.
        gtk_widget_destroy(s.tray_menu);
        g_object_unref(s.tray_menu);
        s.tray_menu = nullptr;
    }
    for (NotifyNotification* n : s.notifications) g_object_unref(n);
    s.notifications.clear();
    // Replies and events queued for the main thread find no page and are dropped.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (s.context) {
        g_object_unref(s.context);
        s.context = nullptr;
    }
    if (s.app) {
        g_object_unref(s.app);
        s.app = nullptr;
    }
    if (s.notify_ready) {
        notify_uninit();
        s.notify_ready = false;
    }
}

void GtkShell::focus_main_window() {
    // Also asked from other threads (an agent's command waiting for approval).
    Impl* s = impl_.get();
    // The window pointer is read inside the closure, not before: it is main-thread state, and the
    // window may be gone when the closure runs. The three calls cover a minimized, a hidden and a
    // covered window.
    on_main_thread([s] {
        GtkWidget* window = s->main_window;
        if (!window) return;
        gtk_window_deiconify(GTK_WINDOW(window));
        gtk_widget_show(window);
        gtk_window_present(GTK_WINDOW(window));
    });
}

void GtkShell::request_attention(std::string_view label) {
    Impl* s = impl_.get();
    // The label is copied because the caller's view may have ended before the closure runs. An
    // unknown label is ignored.
    on_main_thread([s, name = std::string(label)] {
        if (GtkWidget* window = s->window_of(name)) gtk_window_set_urgency_hint(GTK_WINDOW(window), TRUE);
    });
}

void GtkShell::show_window(std::string_view label) {
    // Also asked from a command's task (a preview brought back): window work
    // belongs to the main thread.
    Impl* s = impl_.get();
    on_main_thread([s, name = std::string(label)] {
        if (GtkWidget* window = s->window_of(name)) gtk_widget_show(window);
    });
}

void GtkShell::hide_window(std::string_view label) {
    // Works directly on the widget without a hop, so it must be called on the main thread.
    if (GtkWidget* window = impl_->window_of(label)) gtk_widget_hide(window);
}

void GtkShell::request_exit(int status) {
    // Stored first, so that run() finds it when the loop ends. Before run() there is no
    // application to stop, and the status is just remembered.
    impl_->exit_status = status;
    if (impl_->app) g_application_quit(G_APPLICATION(impl_->app));
}

namespace {

// Runs `fn` on the main thread and waits for its end; its Error comes back
// to the caller. A main loop that no longer runs answers an error instead
// of leaving the caller waiting.
template <class T>
T on_main_thread_and_wait(std::function<T()> fn) {
    // Shared between the waiting caller and the queued closure: after a timeout the caller leaves,
    // and the closure may still run and write its result here.
    struct Outcome {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::optional<T> value;
        std::string error;
    };
    auto outcome = std::make_shared<Outcome>();
    on_main_thread([outcome, fn = std::move(fn)] {
        // `fn` runs without the lock, and its exceptions are caught here because they must not
        // cross GLib's C frames. Only the message travels; the caller sees it as an Error,
        // whatever type was thrown.
        std::optional<T> value;
        std::string error;
        try {
            value.emplace(fn());
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::lock_guard<std::mutex> lock(outcome->mu);
        outcome->value = std::move(value);
        outcome->error = std::move(error);
        outcome->done = true;
        outcome->cv.notify_all();
    });
    // Locked only after the closure was handed over. On the main thread it has already run by now,
    // and holding the lock earlier would block it on itself. The wait tests `done` before
    // sleeping, so that case returns at once.
    std::unique_lock<std::mutex> lock(outcome->mu);
    if (!outcome->cv.wait_for(lock, std::chrono::seconds(30), [&] { return outcome->done; })) {
        // Giving up does not withdraw the closure, which may still run later. That is why callers
        // capture copies and not references to their own variables.
        throw Error("the application is not running");
    }
    if (!outcome->value) throw Error(outcome->error);
    return std::move(*outcome->value);
}

}  // namespace

bool GtkShell::has_window(std::string_view label) {
    Impl* s = impl_.get();
    std::string name(label);
    return on_main_thread_and_wait<bool>([s, name] { return s->window_of(name) != nullptr; });
}

void GtkShell::create_preview_window(const PreviewWindow& spec) {
    Impl* s = impl_.get();
    // The bool carries no meaning; the helper needs a type it can store. Errors thrown inside
    // reach the caller through it.
    on_main_thread_and_wait<bool>([s, spec] {
        // There is no application before run() or after shut_down.
        if (!s->app) throw Error("the application is not running");
        // window_of knows "main" as well, so a preview cannot take that label while the main
        // window exists.
        if (s->window_of(spec.label)) throw Error(fmt::format("a webview with label `{}` already exists", spec.label));
        GtkWidget* window = s->create_preview(spec);
        GdkGeometry geometry{};
        geometry.min_width = spec.min_width;
        geometry.min_height = spec.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
        // create_preview puts the view in as the window's only child, so no separate pointer to it
        // is kept.
        auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
        webkit_web_view_load_uri(view, spec.url.c_str());
        gtk_widget_show(window);
        return true;
    });
}

void GtkShell::navigate_window(std::string_view label, std::string_view url) {
    Impl* s = impl_.get();
    on_main_thread_and_wait<bool>([s, name = std::string(label), address = std::string(url)] {
        GtkWidget* window = s->window_of(name);
        // The main window is answered like an unknown one: addresses given here are for previews.
        if (!window || window == s->main_window) throw Error(fmt::format("window {} not found", name));
        auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
        webkit_web_view_load_uri(view, address.c_str());
        return true;
    });
}

void GtkShell::restore_window(std::string_view label) {
    Impl* s = impl_.get();
    on_main_thread_and_wait<bool>([s, name = std::string(label)] {
        GtkWidget* window = s->window_of(name);
        if (!window) throw Error(fmt::format("window {} not found", name));
        // Undoes minimizing only; raising the window is left to focus_window.
        gtk_window_deiconify(GTK_WINDOW(window));
        return true;
    });
}

void GtkShell::focus_window(std::string_view label) {
    Impl* s = impl_.get();
    on_main_thread_and_wait<bool>([s, name = std::string(label)] {
        GtkWidget* window = s->window_of(name);
        if (!window) throw Error(fmt::format("window {} not found", name));
        gtk_window_present(GTK_WINDOW(window));
        return true;
    });
}

void GtkShell::print_window(std::string_view label) {
    // Looks up the window without a hop, so it must be called on the main thread; an unknown label
    // throws here, before anything is queued.
    GtkWidget* window = impl_->window_of(label);
    if (!window) throw Error(fmt::format("window {} not found", label));
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    // The dialog runs its own loop: started after the command has answered.
    struct PrintJob {
        WebKitPrintOperation* operation;
        GtkWindow* parent;
    };
    auto* job = new PrintJob{webkit_print_operation_new(view), GTK_WINDOW(window)};
    // The window can be destroyed before the idle callback runs. GLib then sets job->parent to
    // null and the dialog is skipped.
    g_object_add_weak_pointer(G_OBJECT(job->parent), reinterpret_cast<gpointer*>(&job->parent));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
            auto* j = static_cast<PrintJob*>(data);
            if (j->parent) webkit_print_operation_run_dialog(j->operation, j->parent);
            return G_SOURCE_REMOVE;
        },
        job,
        [](gpointer data) {
            auto* j = static_cast<PrintJob*>(data);
            // Needed while the window still lives: otherwise GLib would write null into the freed
            // job when the window goes. Once the window is gone, GLib has dropped the registration
            // itself.
            if (j->parent) g_object_remove_weak_pointer(G_OBJECT(j->parent), reinterpret_cast<gpointer*>(&j->parent));
            g_object_unref(j->operation);
            delete j;
        });
}

void GtkShell::set_badge(std::string_view, std::uint32_t count, const RgbaImage* image) {
    // The launcher entry protocol carries a count, not a picture: the count
    // is shown while a badge is set, nothing once it is cleared.
    GErrorHolder error;
    GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error.error));
    if (!bus) throw Error(error.message());
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    // With a picture and a count of 5 this sends 5 and visible; without a picture it sends 0 and
    // not visible, whatever the count.
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(image ? count : 0));
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(image != nullptr));
    // Launchers match the entry by this address, so app_id has to equal the name of the installed
    // desktop file without its suffix.
    std::string app_uri = "application://" + impl_->config.app_id + ".desktop";
    if (!g_dbus_connection_emit_signal(bus.get(), nullptr, "/com/zolvet/app/LauncherEntry",
                                       "com.canonical.Unity.LauncherEntry", "Update",
                                       g_variant_new("(sa{sv})", app_uri.c_str(), &properties), &error.error)) {
        throw Error(error.message());
    }
}

void GtkShell::show_notification(const ChatNotification& n, std::function<void()> on_activated) {
    Impl& s = *impl_;
    // libnotify is started with the first notification. If that fails the flag stays false, and
    // the next notification tries again.
    if (!s.notify_ready) {
        if (!notify_init(s.config.main_window.title.c_str())) throw Error("the notification service cannot be reached");
        s.notify_ready = true;
    }
    // The body is plain text; notification servers read it as markup.
    char* body = g_markup_escape_text(n.body.c_str(), static_cast<gssize>(n.body.size()));
    NotifyNotification* toast = notify_notification_new(n.title.c_str(), body, nullptr);
    g_free(body);
    notify_notification_set_hint(toast, "desktop-entry", g_variant_new_string(s.config.app_id.c_str()));
    if (n.icon_path) notify_notification_set_hint(toast, "image-path", g_variant_new_string(n.icon_path->c_str()));
    // Owned by the action from the next call on: the free function deletes it together with the
    // notification, on the failure path below as well.
    auto* data = new Impl::Toast{std::move(on_activated)};
    notify_notification_add_action(toast, "default", "Open", &Impl::on_toast_action, data,
                                   [](gpointer p) { delete static_cast<Impl::Toast*>(p); });
    g_signal_connect(toast, "closed", G_CALLBACK(&Impl::on_toast_closed), &s);
    GErrorHolder error;
    if (!notify_notification_show(toast, &error.error)) {
        g_object_unref(toast);
        throw Error(error.message());
    }
    // Keeps our reference while the notification is on screen; without it the object and its
    // action would be gone before a click. on_toast_closed gives it back.
    s.notifications.insert(toast);
}

void GtkShell::install_tray(const TraySpec& spec, std::function<void(std::string_view)> on_menu) {
    Impl& s = *impl_;
    s.on_tray_menu = std::move(on_menu);
    GtkWidget* menu = gtk_menu_new();
    if (!menu) throw Error("tray menu could not be built");
    // A new menu has a floating reference; sinking it makes it ours. It is stored before the
    // entries are built, so shut_down can release the menu even if a throw ends this function
    // early.
    s.tray_menu = GTK_WIDGET(g_object_ref_sink(menu));
    for (const auto& entry : spec.menu) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
        if (!item) throw Error(fmt::format("tray menu entry {} could not be built", entry.id));
        // The id is copied into the item, as `spec` need not outlive this call.
        g_object_set_data_full(G_OBJECT(item), "zolvet-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(&Impl::on_tray_item), &s);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        gtk_widget_show(item);
    }
    std::string icon = s.tray_icon_path(spec.png);
    s.indicator = app_indicator_new(spec.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!s.indicator) throw Error("tray icon could not be built");
    // Kept alive with the indicator: it may read it again later.
    s.tray_title = spec.tooltip;
    app_indicator_set_title(s.indicator, s.tray_title.c_str());
    app_indicator_set_menu(s.indicator, GTK_MENU(menu));
    // A new indicator is passive, which means hidden, so it is activated once title and menu are
    // set.
    app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

namespace {

// One open dialog's answer channel, freed when the dialog closes.
struct DialogDone {
    std::function<void(std::optional<std::string>)> done;
    // The button texts, kept because confirm_warning answers with the text of the pressed button.
    // pick_folder leaves both empty.
    std::string ok;
    std::string cancel;
};

// Positive, so they cannot collide with GTK's own response codes, which are negative. Closing the
// dialog by other means matches neither and gives an empty answer.
constexpr int kOkResponse = 1;
constexpr int kCancelResponse = 2;

}  // namespace

void GtkShell::pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) {
    Impl* s = impl_.get();
    // Mutable because the closure runs once and can hand `done` on by move.
    on_main_thread([s, title = std::move(title), done = std::move(done)]() mutable {
        GtkWindow* parent = s->main_window ? GTK_WINDOW(s->main_window) : nullptr;
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        auto* answer = new DialogDone{std::move(done), {}, {}};
        g_signal_connect_data(
            chooser, "response",
            G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                std::unique_ptr<DialogDone> a(static_cast<DialogDone*>(data));
                std::optional<std::string> chosen;
                // Any other response, such as cancelling, leaves `chosen` empty.
                if (response == GTK_RESPONSE_ACCEPT) {
                    if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
                        // No path for a location that is not on a local file system.
                        if (char* path = g_file_get_path(file)) {
                            chosen = path;
                            g_free(path);
                        }
                        g_object_unref(file);
                    }
                }
                // Gives up the reference from the creation, which this handler owns. The path has
                // been copied by now, and `done` runs with the chooser already released.
                g_object_unref(dialog);
                a->done(std::move(chosen));
            }),
            answer, nullptr, GConnectFlags(0));
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

void GtkShell::confirm_warning(std::string title, std::string message, std::string ok, std::string cancel,
                               std::function<void(std::optional<std::string>)> done) {
    Impl* s = impl_.get();
    on_main_thread([s, title = std::move(title), message = std::move(message), ok = std::move(ok),
                    cancel = std::move(cancel), done = std::move(done)]() mutable {
        GtkWindow* parent = s->main_window ? GTK_WINDOW(s->main_window) : nullptr;
        // The texts go through "%s" so that a percent sign in them is not read as a format.
        GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                   GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), kOkResponse);
        gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), kCancelResponse);
        // Makes Enter choose the cautious button.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), kCancelResponse);
        // The labels are moved only here, after the buttons were made from them.
        auto* answer = new DialogDone{std::move(done), std::move(ok), std::move(cancel)};
        g_signal_connect_data(
            dialog, "response",
            G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                std::unique_ptr<DialogDone> a(static_cast<DialogDone*>(data));
                std::optional<std::string> pressed;
                if (response == kOkResponse) pressed = a->ok;
                if (response == kCancelResponse) pressed = a->cancel;
                // A response does not close a GTK dialog by itself. It is destroyed before `done`
                // runs, so the answer is handled without the dialog on screen.
                gtk_widget_destroy(GTK_WIDGET(d));
                a->done(std::move(pressed));
            }),
            answer, nullptr, GConnectFlags(0));
        gtk_widget_show(dialog);
    });
}

// Builds the script on the calling thread and queues only its evaluation. A bad name or an
// unwritable payload drops the event with a warning; the caller gets no error.
void GtkShell::emit(std::string_view name, const Json& payload) {
    if (!is_event_name(name)) {
        log::warn(kLog, "event \"{}\" not delivered: an event name holds only letters, digits, "
                            "\"-\", \"/\", \":\" and \"_\"",
                  name);
        return;
    }
    std::string script;
    try {
        script = fmt::format("window.__ZOLVET__&&window.__ZOLVET__._event({},{});", json_for_script(Json(name)),
                             json_for_script(payload));
    } catch (const std::exception& e) {
        log::warn(kLog, "event {} not delivered: {}", name, e.what());
        return;
    }
    Impl* impl = impl_.get();
    OutputRoom* room = &room_;
    // Taken before the script is moved into the closure, so both calls on the room use the same
    // number.
    const std::size_t size = script.size();
    // Counted before queuing: when called on the main thread the closure runs at once, and taken()
    // must not come before added().
    room->added(size);
    on_main_thread([impl, room, size, script = std::move(script)] {
        impl->evaluate_in_main(script);
        // Given back even when evaluate_in_main dropped the script, or the room would shrink with
        // each lost event.
        room->taken(size);
    });
}

void GtkShell::run_in_main_page_for_test(std::string body, std::function<void(bool, std::string)> done) {
    Impl& s = *impl_;
    if (!s.main_view) {
        done(false, "no main window");
        return;
    }
    // Lives on the heap until the evaluation completes; the completion callback takes it over and
    // frees it on both outcomes.
    auto* callback = new std::function<void(bool, std::string)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        s.main_view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(bool, std::string)>> cb(
                static_cast<std::function<void(bool, std::string)>*>(data));
            GErrorHolder error;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error.error);
            // No value means the script threw or could not run; `done` then gets false and the
            // error's text.
            if (!value) {
                (*cb)(false, error.message());
                return;
            }
            char* json = jsc_value_to_json(value, 0);
            (*cb)(true, json ? json : "null");
            g_free(json);
            g_object_unref(value);
        },
        callback);
}

}  // namespace zolvet::platform
