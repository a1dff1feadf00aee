// The interface page in a real WebKitGTK view (under Xvfb): served from the
// embedded table through the interface's scheme, with its policy header,
// calling commands through a bridge that hands every call to
// dispatch_interface_call as the desktop shell does.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/emitter.h"
#include "core/json.h"
#include "core/runtime.h"
#include "generated/assets.h"
#include "generated/csp.h"
#include "generated/interface_origin.h"
#include "generated/plugins.h"
#include "lib/app.h"

namespace zolvet::generated {
namespace {

// The shell's bridge in miniature: calls go out as JSON through the script
// message handler, answers come back through _reply.
constexpr const char* kBridge = R"JS((() => {
  const channel = window.webkit.messageHandlers.zolvet;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  window.__ZOLVET__ = {
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        pending.set(id, { resolve, reject });
        channel.postMessage(JSON.stringify({ id, cmd, args: args === undefined ? {} : args }));
      });
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return () => listeners.get(event).delete(handler);
    },
    _reply(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value); else call.reject(value);
    },
  };
})();)JS";

// Satisfies the emitter that lib::App asks for and drops each event; the test checks command
// answers only.
class NoEvents final : public Emitter {
public:
    void emit(std::string_view, const Json&) override {}
};

// State shared by the GTK callbacks, which receive it as a plain pointer. It must outlive the web
// view, and it owns neither app nor view.
struct Harness {
    lib::App* app = nullptr;
    WebKitWebView* view = nullptr;
    std::vector<std::string> served;       // request paths, in order
    std::vector<std::string> html_policy;  // policy header of each HTML answer
};

// Answers one request for the interface's scheme from serve_asset and records it in the harness.
// Status, type and headers are passed on unchanged, so the view sees what the asset code decided.
void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* h = static_cast<Harness*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse r = serve_asset(path ? path : "");
    h->served.emplace_back(path ? path : "");
    // The stream gets a copy of the body, because r is gone when this function returns while
    // WebKit may still be reading. g_free releases the copy with the stream.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_memdup2(r.body.data(), r.body.size()), r.body.size(), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        // Kept only when the header is present, so the list can be shorter than served.
        if (name == "Content-Security-Policy") h->html_policy.push_back(value);
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Drops the references made here; WebKit keeps its own for as long as it needs them.
    g_object_unref(response);
    g_object_unref(stream);
}

// Carries one answer to the main loop; allocated for each reply and deleted by the idle callback
// that runs it.
struct Reply {
    WebKitWebView* view;
    std::string script;
};

// Turns one JSON message from the bridge into a lib::Call and dispatches it. The id goes unchanged
// into the reply, which lets _reply find the promise that is waiting for it.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* h = static_cast<Harness*>(data);
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    Json msg = parse_strict(text);
    // The text is owned by this function and can go now that msg holds the parsed values.
    g_free(text);
    lib::Call call;
    call.name = msg["cmd"].get<std::string>();
    call.args = msg["args"];
    call.window_label = "main";
    const std::int64_t id = msg["id"].get<std::int64_t>();
    WebKitWebView* view = h->view;
    // Captures by value, since a reply may come after this function has returned. For id 1 and the
    // value \"1.1.3\" the script reads window.__ZOLVET__._reply(1,true,\"1.1.3\");.
    call.reply = [view, id](bool ok, Json value) {
        // Answers may come from worker threads; the page is touched on the main loop only.
        auto* reply = new Reply{view, "window.__ZOLVET__._reply(" + std::to_string(id) + "," + (ok ? "true" : "false") +
                                          "," + to_compact(value) + ");"};
        // g_idle_add may be called from any thread and queues the work on the default main
        // context, which the helpers below keep running.
        g_idle_add(
            [](gpointer p) -> gboolean {
                auto* r = static_cast<Reply*>(p);
                webkit_web_view_evaluate_javascript(r->view, r->script.c_str(), -1, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr);
                // Runs once: the carrier is freed here and G_SOURCE_REMOVE takes the callback off
                // the loop.
                delete r;
                return G_SOURCE_REMOVE;
            },
            reply);
    };
    dispatch_interface_call(*h->app, std::move(call), true);
}

// Makes the asynchronous script call look synchronous by running the main loop until the callback
// sets done. The callback writes to a local variable, so this function must not return earlier. A
// script that throws yields a text starting with \"script failed: \" instead of ending the test.
std::string evaluate(WebKitWebView* view, const std::string& script) {
    struct Result {
        bool done = false;
        std::string value;
    } result;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* out = static_cast<Result*>(data);
            GError* error = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (v) {
                char* s = jsc_value_to_string(v);
                out->value = s;
                g_free(s);
                g_object_unref(v);
            } else {
                out->value = std::string("script failed: ") + error->message;
                g_error_free(error);
            }
            out->done = true;
        },
        &result);
    while (!result.done) g_main_context_iteration(nullptr, TRUE);
    return result.value;
}

// Runs the main loop until `script` evaluates to `expected`, or a generous
// deadline passes; answers the last value seen.
std::string wait_for(WebKitWebView* view, const std::string& script, const std::string& expected) {
    // Checked only between evaluations; a single evaluate call that never finishes is not cut
    // short by it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
        last = evaluate(view, script);
        if (last == expected) return last;
        // Up to twenty rounds without blocking let queued replies and page events through, then a
        // pause of 20 ms keeps the polling from using a full core.
        for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
        g_usleep(20000);
    }
    return last;
}

// Returns when the document has loaded, but commands the page has called may still be open; use
// wait_for for anything that depends on their answers.
void load(WebKitWebView* view, const std::string& url) {
    webkit_web_view_load_uri(view, url.c_str());
    while (webkit_web_view_is_loading(view) || !webkit_web_view_get_uri(view)) g_main_context_iteration(nullptr, TRUE);
}

// Sets up the app, the scheme and the bridge before the first load, because the page asks for its
// files and calls commands as soon as it starts.
TEST(PageInWebView, LoadsFromTheTableAndCallsCommands) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    // The process id keeps test runs at the same time in separate folders.
    const std::filesystem::path home = std::filesystem::temp_directory_path() / ("zolvet-page-" + std::to_string(getpid()));
    Runtime runtime;
    NoEvents events;
    // Declared after runtime and events, so it is destroyed before them.
    lib::App app(runtime, events, lib::AppPaths{home / "data", home / "config", home / "cache"});
    lib::register_managed_states(app);
    lib::register_all_commands(app.commands());

    Harness h;
    h.app = &app;
    // An ephemeral context keeps website data in memory, so nothing carries over from one run to
    // the next.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    const std::string scheme(kInterfaceScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &serve, &h, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Without this WebKit would treat the custom scheme as an insecure origin.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The part after \"::\" must equal the handler name registered next, and connecting first
    // means no message can arrive unheard.
    g_signal_connect(manager, "script-message-received::zolvet", G_CALLBACK(&on_message), &h);
    webkit_user_content_manager_register_script_message_handler(manager, "zolvet");
    // Injected at document start so that window.__ZOLVET__ exists before the page's own scripts
    // use it.
    WebKitUserScript* bridge = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, bridge);
    webkit_user_script_unref(bridge);
    // Both objects can be given only at construction. The view is stored in the harness before
    // loading, since on_message reads it for the replies.
    h.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(h.view));
    gtk_widget_show_all(window);

    const std::string origin(kInterfaceOrigin);
    load(h.view, origin + "/");
    // The version comes from "plugin:app|version", called by the page's own script.
    EXPECT_EQ(wait_for(h.view, "document.getElementById('version').textContent", "1.1.3"), "1.1.3");
    EXPECT_EQ(evaluate(h.view, "document.title"), "Zolvet");
    ASSERT_FALSE(h.served.empty());
    EXPECT_EQ(h.served.front(), "/");
    EXPECT_NE(std::find(h.served.begin(), h.served.end(), "/main.js"), h.served.end());
    ASSERT_FALSE(h.html_policy.empty());
    // The header that really went out equals the generated policy, so it was not lost or altered
    // on the way.
    EXPECT_EQ(h.html_policy.front(), content_security_policy());

    // The policy is in force: no evaluation of strings as code.
    EXPECT_EQ(evaluate(h.view, "(() => { try { eval('1'); return 'ran'; } catch (e) { return 'blocked'; } })()"),
              "blocked");

    // A command called from the page's form, then one the table refuses.
    const std::string answer = "document.getElementById('answer').textContent";
    // requestSubmit fires the form's submit event, which a plain submit() would skip. The closing
    // 'sent' merely gives the script a simple result.
    evaluate(h.view,
             "document.getElementById('cmd').value = 'deep_link_take_pending';"
             "document.getElementById('call').requestSubmit(); 'sent'");
    EXPECT_EQ(wait_for(h.view, answer, "[]"), "[]");
    evaluate(h.view,
             "document.getElementById('cmd').value = 'plugin:clipboard|read_image';"
             "document.getElementById('call').requestSubmit(); 'sent'");
    // Differs from the \"[]\" of the call before, so an old answer still on the page cannot pass.
    // The refusal comes back as a rejected promise and the page shows its text.
    EXPECT_EQ(wait_for(h.view, answer, "Command plugin:clipboard|read_image not allowed by ACL"),
              "Command plugin:clipboard|read_image not allowed by ACL");

    // A route of the interface is answered with the entry document.
    load(h.view, origin + "/workspace/42");
    // The new document starts without a version, so seeing it again shows that the bridge was
    // injected and the page's script ran on this route too.
    EXPECT_EQ(wait_for(h.view, "document.getElementById('version').textContent", "1.1.3"), "1.1.3");

    // The view goes with its window, before the manager, the context and the app it calls into.
    gtk_widget_destroy(window);
    g_object_unref(manager);
    g_object_unref(context);
    // Stopped before the folder given to the app is deleted.
    runtime.shutdown();
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace zolvet::generated
