// The desktop program with a test channel: each line on standard input,
// {"id": <n>, "js": "<body of an async function>"}, runs in the page of
// "main" (so calls go through the page's real command bridge), and its
// result comes back on standard output as
// {"id": <n>, "ok": true, "result": <JSON>} or {"id": <n>, "ok": false, "error": "<text>"}.
// {"id": <n>, "preview": {"label": ..., "url": ..., "title": ...}} opens a
// preview window the way the project runner does.
#include <glib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bin/desktop_app.h"
#include "core/json.h"
#include "platform/linux/gtk_shell.h"

namespace {

void answer(const zolvet::Json& id, bool ok, const std::string& result) {
    std::string line;
    if (ok) {
        line = "{\"id\":" + zolvet::to_compact(id) + ",\"ok\":true,\"result\":" + result + "}\n";
    } else {
        line = zolvet::to_compact(zolvet::Json{{"id", id}, {"ok", false}, {"error", result}}) + "\n";
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer data) {
    auto* shell = static_cast<zolvet::platform::GtkShell*>(data);
    gchar* raw = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr);
    if (status != G_IO_STATUS_NORMAL) {
        g_free(raw);
        return status == G_IO_STATUS_AGAIN ? TRUE : FALSE;  // end of input: stop watching
    }
    std::string line(raw, length);
    g_free(raw);
    auto request = zolvet::try_parse_strict(line);
    if (!request || !request->is_object()) return TRUE;
    zolvet::Json id = request->value("id", zolvet::Json());
    if (auto preview = request->find("preview"); preview != request->end()) {
        zolvet::platform::PreviewWindow spec;
        spec.label = preview->value("label", "");
        spec.url = preview->value("url", "");
        spec.title = preview->value("title", "");
        try {
            if (shell->has_window(spec.label)) {
                shell->navigate_window(spec.label, spec.url);
                shell->show_window(spec.label);
                shell->restore_window(spec.label);
                shell->focus_window(spec.label);
            } else {
                shell->create_preview_window(spec);
            }
            answer(id, true, "null");
        } catch (const std::exception& e) {
            answer(id, false, e.what());
        }
        return TRUE;
    }
    if (!request->contains("js")) return TRUE;
    shell->run_in_main_page_for_test((*request)["js"].get<std::string>(),
                                     [id](bool ok, std::string result) { answer(id, ok, result); });
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    zolvet::desktop::DesktopTestHooks hooks;
    hooks.on_ready = [](zolvet::platform::GtkShell& shell) {
        GIOChannel* channel = g_io_channel_unix_new(0);
        g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &on_input, &shell);
        g_io_channel_unref(channel);
    };
    return zolvet::desktop::run_desktop(args, &hooks);
}
