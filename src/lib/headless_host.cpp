#include "lib/headless_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/log.h"
#include "core/unique_fd.h"
#include "generated/plugins.h"
#include "lib/app.h"
#include "lib/shell_events.h"
#include "platform/shell.h"

namespace zolvet::lib {
namespace {

// Every output line goes through here so lines from several threads never
// interleave.
class LineWriter {
public:
    void write(const Json& line) {
        std::string text;
        try {
            text = to_compact(line);
        } catch (const std::exception& e) {
            // A value that cannot be written (e.g. invalid UTF-8) fails the call instead.
            Json failed = {{"id", line.value("id", Json())}, {"err", e.what()}};
            text = failed.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
        }
        text.push_back('\n');
        std::lock_guard<std::mutex> lock(mu_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mu_;  // serialises whole lines on stdout
};

class LineEmitter final : public Emitter {
public:
    explicit LineEmitter(LineWriter& out) : out_(out) {}
    void emit(std::string_view name, const Json& payload) override {
        Json line = Json::object();
        line["event"] = name;
        line["payload"] = payload;
        out_.write(line);
    }

private:
    LineWriter& out_;
};

// The headless stand-in for windows: it records nothing visible, but
// reports what a desktop shell would have done as events, so tests can see it.
class HeadlessShell final : public platform::Shell {
public:
    explicit HeadlessShell(Emitter& emitter) : emitter_(emitter) {}
    void focus_main_window() override { emitter_.emit("host:window", {{"label", "main"}, {"action", "focus"}}); }
    void show_window(std::string_view label) override {
        emitter_.emit("host:window", {{"label", label}, {"action", "show"}});
    }
    void hide_window(std::string_view label) override {
        emitter_.emit("host:window", {{"label", label}, {"action", "hide"}});
    }
    void request_exit(int status) override {
        std::lock_guard<std::mutex> lock(mu_);
        exit_status_ = status;
    }
    std::optional<int> exit_requested() {
        std::lock_guard<std::mutex> lock(mu_);
        return exit_status_;
    }

private:
    Emitter& emitter_;
    std::mutex mu_;  // guards exit_status_
    std::optional<int> exit_status_;
};

void handle_shell_line(App& app, const Json& line) {
    const std::string event = line.value("shell", "");
    if (event == "second-start") {
        std::vector<std::string> args;
        for (const auto& a : line.value("args", Json::array())) {
            if (a.is_string()) args.push_back(a.get<std::string>());
        }
        on_second_instance(app, args);
    } else if (event == "page-load") {
        on_main_page_load(app, line.value("window", "main"));
    } else if (event == "close-requested") {
        on_window_close_requested(app, line.value("window", "main"));
    } else if (event == "tray-menu") {
        on_tray_menu(app, line.value("id", ""));
    } else if (event == "deep-link") {
        std::vector<std::string> urls;
        for (const auto& a : line.value("urls", Json::array())) {
            if (a.is_string()) urls.push_back(a.get<std::string>());
        }
        on_deep_links(app, urls);
    } else {
        app.emit("host:error", {{"message", "unknown shell event"}, {"shell", event}});
    }
}

void handle_line(App& app, LineWriter& out, std::string_view text) {
    std::optional<Json> parsed = try_parse_strict(text);
    if (!parsed || !parsed->is_object()) {
        out.write({{"id", nullptr}, {"err", "invalid request line"}});
        return;
    }
    Json& line = *parsed;
    if (line.contains("shell")) {
        handle_shell_line(app, line);
        return;
    }
    Json id = line.value("id", Json());
    Call call;
    call.name = line.value("cmd", "");
    if (auto it = line.find("args"); it != line.end()) call.args = std::move(*it);
    if (auto it = line.find("window"); it != line.end() && it->is_string()) call.window_label = it->get<std::string>();
    call.reply = [&out, id](bool ok, Json value) {
        Json answer = Json::object();
        answer["id"] = id;
        answer[ok ? "ok" : "err"] = std::move(value);
        out.write(answer);
    };
    if (generated::dispatch_plugin_call(app, call)) return;
    std::string name = call.name;
    if (!dispatch_command(app, std::move(call))) {
        out.write({{"id", id}, {"err", command_not_found(name)}});
    }
}

}  // namespace

int run_headless_host(const std::vector<std::string>& args, const std::function<void(App&)>& extra_setup) {
    // SIGTERM and SIGINT are read from a signalfd so the input loop sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    UniqueFd signal_fd{signalfd(-1, &signals, SFD_CLOEXEC)};
    ::signal(SIGPIPE, SIG_IGN);

    LineWriter out;
    LineEmitter emitter(out);
    HeadlessShell shell(emitter);
    Runtime runtime;
    App app(runtime, emitter, AppPaths::from_environment(), &shell);
    app.set_launch_args(args);
    register_managed_states(app);
    register_all_commands(app.commands());
    if (extra_setup) extra_setup(app);
    setup_app(app);

    std::string pending;
    char buf[65536];
    bool stop = false;
    while (!stop) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, 200);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (shell.exit_requested()) break;
        if (fds[1].revents & POLLIN) break;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buf, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line(pending.data() + start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
            handle_line(app, out, line);
            if (shell.exit_requested()) {
                stop = true;
                break;
            }
        }
        pending.erase(0, start);
    }
    runtime.shutdown();
    on_exit(app);
    return shell.exit_requested().value_or(0);
}

}  // namespace zolvet::lib
