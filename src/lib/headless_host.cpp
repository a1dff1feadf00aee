#include "lib/headless_host.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "core/process_signals.h"
#include "core/call_request.h"
#include "core/error.h"
#include "core/event_name.h"
#include "core/log.h"
#include "core/output_room.h"
#include "core/unique_fd.h"
#include "generated/plugins.h"
#include "lib/app.h"
#include "lib/input_lines.h"
#include "lib/launch_at_login.h"
#include "lib/open_calls.h"
#include "lib/shell_events.h"
#include "platform/shell.h"

namespace zolvet::lib {
namespace {

constexpr std::string_view kLog = "zolvet::lib::headless_host";

// Every output line goes through here so lines from several threads never
// interleave: each line leaves in one system call, under one lock, with no
// buffer of the C library in between.
class LineWriter {
public:
    // The line's text lives in a wiped buffer: an answer may carry a secret
    // (a vault item), and no copy of it may outlive the write.
    void write(const Json& line) {
        WipedString text;
        try {
            text = to_compact_wiped(line);
        } catch (const std::exception& e) {
            // A value that cannot be written (e.g. invalid UTF-8) fails the call instead.
            Json failed = {{"id", line.value("id", Json())}, {"err", e.what()}};
            std::string fallback = failed.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
            text.assign(fallback.data(), fallback.size());
        }
        write_parts({}, std::string_view(text.data(), text.size()), {});
    }

    // {"event": name, "payload": payload}, written around the payload's own
    // text so that a large payload (terminal output) is not copied into a
    // second document first.
    void write_event(std::string_view name, const Json& payload) {
        std::string head, body;
        try {
            body = to_compact(payload);
            head = R"({"event":)" + to_compact(Json(name)) + R"(,"payload":)";
        } catch (const std::exception&) {
            Json line = Json::object();
            line["event"] = name;
            line["payload"] = payload;
            write(line);
            return;
        }
        write_parts(head, body, "}");
    }

    // A line already written as JSON, in pieces (a large answer is not copied).
    void write_text(std::string text) { write_parts({}, text, {}); }

    // Writes the line at once when the reader has room for it; otherwise it
    // waits in the backlog for the drainer thread, so a slow reader never
    // holds the thread that answers. Lines keep their order either way.
    void write_parts(std::string_view head, std::string_view body, std::string_view tail) {
        const std::size_t size = head.size() + body.size() + tail.size() + 1;
        std::unique_lock<std::timed_mutex> lock(mu_);
        std::size_t sent = 0;
        if (backlog_.empty() && !draining_ && try_write_now(head, body, tail, size, sent)) return;
        std::string line;
        line.reserve(size - sent);
        append_from({head, body, tail, "\n"}, sent, line);
        enqueue(lock, Line{{}, std::move(line), {}});
    }

    // The same for a body the caller gives up (a large answer's text): a
    // line that has to wait keeps that text instead of a copy of it.
    void write_parts_owned(std::string_view head, std::string body, std::string_view tail) {
        const std::size_t size = head.size() + body.size() + tail.size() + 1;
        std::unique_lock<std::timed_mutex> lock(mu_);
        std::size_t sent = 0;
        if (backlog_.empty() && !draining_ && try_write_now(head, body, tail, size, sent)) return;
        if (sent > 0) {  // the rest of a line begun on the socket
            std::string line;
            line.reserve(size - sent);
            append_from({head, body, tail, "\n"}, sent, line);
            enqueue(lock, Line{{}, std::move(line), {}});
            return;
        }
        std::string end(tail);
        end.push_back('\n');
        enqueue(lock, Line{std::string(head), std::move(body), std::move(end)});
    }

    // The reader is this far behind: the host reads no new call until it
    // catches up.
    bool backlogged() {
        std::lock_guard<std::timed_mutex> lock(mu_);
        return backlog_bytes_ > kMaxBacklog;
    }

    // Room for what peers send: far less than the backlog that stops the
    // input, so a stream's flood never holds back the answers to calls.
    OutputRoom& room() { return room_; }

    // Waits until every line is out, at most until `deadline`; false if the
    // reader did not take them in time.
    bool flush_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::timed_mutex> lock(mu_);
        return wake_.wait_until(lock, deadline, [this] { return backlog_.empty() && !draining_; });
    }

    ~LineWriter() {
        {
            std::lock_guard<std::timed_mutex> lock(mu_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (drainer_.joinable()) drainer_.join();
        room_.open();
    }

    // Taken by the exit watchdog so the process never ends inside a line.
    std::timed_mutex mu_;  // serialises whole lines on stdout; guards the members below

private:
    static constexpr std::size_t kMaxBacklog = 64 * 1024 * 1024;

    // A line waiting for the reader, in its pieces; the last one ends in
    // its line feed.
    struct Line {
        std::string head;
        std::string body;
        std::string tail;
        std::size_t size() const { return head.size() + body.size() + tail.size(); }
    };

    void enqueue(std::unique_lock<std::timed_mutex>& lock, Line line) {
        backlog_bytes_ += line.size();
        room_.added(line.size());
        backlog_.push_back(std::move(line));
        if (!drainer_.joinable()) drainer_ = std::thread([this] { drain(); });
        lock.unlock();
        wake_.notify_one();
    }

    // Writes the line at once where that cannot wait for the reader: true
    // when it is out. A pipe with room for it and a file take it whole; a
    // socket takes what it has room for without waiting, and `sent` tells
    // how much of the line it took (the rest then waits in the backlog,
    // first in line: nothing else waits, or this would not be tried). A
    // terminal, whose reader may stop too, is left to the drainer.
    bool try_write_now(std::string_view head, std::string_view body, std::string_view tail, std::size_t size,
                       std::size_t& sent) const {
        sent = 0;
        if (output_ == Output::Other) return false;
        if (output_ != Output::Socket) {
            if (!room_now(size)) return false;
            write_all(head, body, tail);
            return true;
        }
        iovec parts[4];
        int count = 0;
        for (std::string_view part : {head, body, tail, std::string_view("\n")}) {
            if (!part.empty()) parts[count++] = {const_cast<char*>(part.data()), part.size()};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        for (;;) {
            ssize_t wrote = ::sendmsg(STDOUT_FILENO, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote < 0) return errno != EAGAIN && errno != EWOULDBLOCK;  // else the reader has gone
            sent = static_cast<std::size_t>(wrote);
            return sent == size;
        }
    }

    // Appends what follows the first `skip` bytes of `parts` to `out`.
    static void append_from(std::initializer_list<std::string_view> parts, std::size_t skip, std::string& out) {
        for (std::string_view part : parts) {
            std::size_t drop = skip < part.size() ? skip : part.size();
            skip -= drop;
            out.append(part.substr(drop));
        }
    }

    // Whether a line of `size` bytes fits into the pipe to the reader now.
    bool room_now(std::size_t size) const {
        if (pipe_capacity_ == 0) return true;  // a file: nothing to wait for
        int unread = 0;
        if (::ioctl(STDOUT_FILENO, FIONREAD, &unread) != 0 || unread < 0) return true;
        // Pages the reader has only partly taken still hold their room.
        return static_cast<std::size_t>(unread) + size + 2 * 4096 <= pipe_capacity_;
    }

    void drain() {
        std::unique_lock<std::timed_mutex> lock(mu_);
        for (;;) {
            wake_.wait(lock, [this] { return !backlog_.empty() || stopping_; });
            if (backlog_.empty()) return;
            Line line = std::move(backlog_.front());
            backlog_.pop_front();
            draining_ = true;
            lock.unlock();
            // The backlog keeps each line's line feed.
            if (!write_all(line.head, line.body, line.tail, false)) room_.open();  // the reader has gone
            // A line may carry a secret (a vault item).
            for (std::string* part : {&line.head, &line.body, &line.tail}) OPENSSL_cleanse(part->data(), part->size());
            lock.lock();
            draining_ = false;
            backlog_bytes_ -= line.size();
            wake_.notify_all();
            lock.unlock();
            room_.taken(line.size());  // outside the lock: a waiter may write at once
            lock.lock();
        }
    }

    // One writev(2) for the whole line unless the pipe takes only part of it.
    // False when the reader has gone.
    static bool write_all(std::string_view head, std::string_view body, std::string_view tail,
                          bool line_feed = true) {
        iovec parts[4];
        int count = 0;
        for (std::string_view part : {head, body, tail}) {
            if (!part.empty()) parts[count++] = {const_cast<char*>(part.data()), part.size()};
        }
        if (line_feed) parts[count++] = {const_cast<char*>("\n"), 1};
        iovec* next = parts;
        while (count > 0) {
            ssize_t wrote = ::writev(STDOUT_FILENO, next, count);
            if (wrote < 0) {
                if (errno == EINTR) continue;
                return false;  // the reader has gone: nobody is left to answer
            }
            auto left = static_cast<std::size_t>(wrote);
            while (count > 0 && left >= next->iov_len) {
                left -= next->iov_len;
                ++next;
                --count;
            }
            if (count > 0) {
                next->iov_base = static_cast<char*>(next->iov_base) + left;
                next->iov_len -= left;
            }
        }
        return true;
    }

    enum class Output { PipeOrFile, Socket, Other };
    const Output output_ = [] {
        struct stat st {};
        if (::fstat(STDOUT_FILENO, &st) != 0) return Output::PipeOrFile;  // no output: a write fails at once
        if (S_ISSOCK(st.st_mode)) return Output::Socket;
        if (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode)) return Output::PipeOrFile;
        return Output::Other;
    }();
    const std::size_t pipe_capacity_ = [] {
        int capacity = ::fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
        return capacity > 0 ? static_cast<std::size_t>(capacity) : std::size_t{0};
    }();
    std::condition_variable_any wake_;
    std::deque<Line> backlog_;  // whole lines, each with its line feed
    std::size_t backlog_bytes_ = 0;
    bool draining_ = false;  // the drainer writes a line it took from the backlog
    bool stopping_ = false;
    std::thread drainer_;  // started at the first line that has to wait
    OutputRoom room_;  // the backlog as producers of peers' data see it
};

class LineEmitter final : public Emitter {
public:
    explicit LineEmitter(LineWriter& out) : out_(out) {}
    void emit(std::string_view name, const Json& payload) override {
        if (!is_event_name(name)) {
            log::warn(kLog, "event \"{}\" not delivered: an event name holds only letters, digits, "
                            "\"-\", \"/\", \":\" and \"_\"",
                  name);
            return;
        }
        out_.write_event(name, payload);
    }
    bool has_room() const override { return out_.room().has_room(); }
    void when_room(std::function<void()> ready) override { out_.room().when_room(std::move(ready)); }

private:
    LineWriter& out_;
};

// The headless stand-in for the shell: nothing is shown, but what a desktop
// shell would have done is reported as events ("host:window",
// "host:notification", "host:tray"), so tests can see it. Notifications keep
// their activation callbacks; a {"shell": "notification-activated"} line
// runs one.
class HeadlessShell final : public platform::Shell {
public:
    explicit HeadlessShell(Emitter& emitter) : emitter_(emitter) {}
    void focus_main_window() override { window_event("main", "focus"); }
    void show_window(std::string_view label) override { window_event(label, "show"); }
    void hide_window(std::string_view label) override { window_event(label, "hide"); }
    void request_exit(int status) override {
        std::lock_guard<std::mutex> lock(mu_);
        exit_status_ = status;
    }
    void print_window(std::string_view label) override { window_event(label, "print"); }
    bool has_window(std::string_view label) override {
        std::lock_guard<std::mutex> lock(mu_);
        return label == "main" || previews_.contains(std::string(label));
    }
    void create_preview_window(const platform::PreviewWindow& spec) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!previews_.insert(spec.label).second) {
                throw Error(fmt::format("a webview with label `{}` already exists", spec.label));
            }
        }
        emitter_.emit("host:window", {{"label", spec.label}, {"action", "open"}, {"url", spec.url},
                                      {"title", spec.title}, {"width", spec.width}, {"height", spec.height},
                                      {"minWidth", spec.min_width}, {"minHeight", spec.min_height}});
    }
    void navigate_window(std::string_view label, std::string_view url) override {
        require_window(label);
        emitter_.emit("host:window", {{"label", label}, {"action", "navigate"}, {"url", url}});
    }
    void restore_window(std::string_view label) override {
        require_window(label);
        window_event(label, "restore");
    }
    void focus_window(std::string_view label) override {
        require_window(label);
        window_event(label, "focus");
    }
    void request_attention(std::string_view label) override {
        require_window(label);
        window_event(label, "attention");
    }
    // A close request let through for a preview: the window is gone.
    void close_preview(std::string_view label) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (previews_.erase(std::string(label)) == 0) return;
        }
        window_event(label, "close");
    }
    void set_badge(std::string_view label, std::uint32_t count, const platform::RgbaImage* image) override {
        Json payload = {{"label", label}, {"action", image ? "badge" : "clear-badge"}};
        if (image) {
            payload["count"] = count;
            payload["width"] = image->width;
            payload["height"] = image->height;
        }
        emitter_.emit("host:window", payload);
    }
    void show_notification(const platform::ChatNotification& n, std::function<void()> on_activated) override {
        std::uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            id = ++last_notification_;
            notifications_.emplace(id, std::move(on_activated));
        }
        Json payload = {{"id", id}, {"title", n.title}, {"body", n.body}};
        payload["icon"] = n.icon_path ? Json(*n.icon_path) : Json(nullptr);
        emitter_.emit("host:notification", payload);
    }
    void install_tray(const platform::TraySpec& spec, std::function<void(std::string_view)>) override {
        Json menu = Json::array();
        for (const auto& entry : spec.menu) menu.push_back({{"id", entry.id}, {"label", entry.label}});
        emitter_.emit("host:tray", {{"id", spec.id}, {"tooltip", spec.tooltip}, {"menu", menu}});
    }

    // Dialogs wait for a {"shell": "dialog-answer"} line naming their id.
    void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) override {
        std::uint64_t id = open_dialog(std::move(done));
        emitter_.emit("host:dialog", {{"id", id}, {"kind", "folder"}, {"title", title}});
    }
    void confirm_warning(std::string title, std::string message, std::string ok, std::string cancel,
                         std::function<void(std::optional<std::string>)> done) override {
        std::uint64_t id = open_dialog(std::move(done));
        emitter_.emit("host:dialog", {{"id", id},
                                      {"kind", "warning"},
                                      {"title", title},
                                      {"message", message},
                                      {"buttons", Json::array({ok, cancel})}});
    }
    // Closes dialog `id` with `value`; false when no such dialog is open.
    bool answer_dialog(std::uint64_t id, std::optional<std::string> value) {
        std::function<void(std::optional<std::string>)> done;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = dialogs_.find(id);
            if (it == dialogs_.end()) return false;
            done = std::move(it->second);
            dialogs_.erase(it);
        }
        done(std::move(value));
        return true;
    }

    // Runs the activation callback of notification `id`; false when unknown.
    bool activate_notification(std::uint64_t id) {
        std::function<void()> callback;
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = notifications_.find(id);
            if (it == notifications_.end()) return false;
            callback = it->second;
        }
        callback();
        return true;
    }
    std::optional<int> exit_requested() {
        std::lock_guard<std::mutex> lock(mu_);
        return exit_status_;
    }

private:
    std::uint64_t open_dialog(std::function<void(std::optional<std::string>)> done) {
        std::lock_guard<std::mutex> lock(mu_);
        std::uint64_t id = ++last_dialog_;
        dialogs_.emplace(id, std::move(done));
        return id;
    }
    void window_event(std::string_view label, std::string_view action) {
        emitter_.emit("host:window", {{"label", label}, {"action", action}});
    }
    void require_window(std::string_view label) {
        if (!has_window(label)) throw Error(fmt::format("window {} not found", label));
    }

    Emitter& emitter_;
    std::mutex mu_;  // guards exit_status_, notifications_, last_notification_, previews_ and the dialogs
    std::optional<int> exit_status_;
    std::map<std::uint64_t, std::function<void()>> notifications_;
    std::uint64_t last_notification_ = 0;
    std::set<std::string> previews_;  // open preview windows, by label
    std::map<std::uint64_t, std::function<void(std::optional<std::string>)>> dialogs_;  // open dialogs
    std::uint64_t last_dialog_ = 0;
};

std::optional<TrayIconEvent> tray_icon_event_named(std::string_view name) {
    if (name == "click") return TrayIconEvent::Click;
    if (name == "double-click") return TrayIconEvent::DoubleClick;
    if (name == "enter") return TrayIconEvent::Enter;
    if (name == "move") return TrayIconEvent::Move;
    if (name == "leave") return TrayIconEvent::Leave;
    return std::nullopt;
}

std::optional<MouseButton> mouse_button_named(std::string_view name) {
    if (name == "left") return MouseButton::Left;
    if (name == "right") return MouseButton::Right;
    if (name == "middle") return MouseButton::Middle;
    return std::nullopt;
}

// A shell line whose members have the wrong kinds; reported as "host:error".
class ShellLineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string text_member(const Json& line, std::string_view key, std::string_view fallback) {
    auto it = line.find(key);
    if (it == line.end()) return std::string(fallback);
    if (!it->is_string()) throw ShellLineError(fmt::format("`{}` is not a string", key));
    return it->get<std::string>();
}

// The strings of a list member; other elements are skipped.
std::vector<std::string> texts_member(const Json& line, std::string_view key) {
    std::vector<std::string> texts;
    auto it = line.find(key);
    if (it == line.end()) return texts;
    if (!it->is_array()) throw ShellLineError(fmt::format("`{}` is not a list", key));
    for (const auto& a : *it) {
        if (a.is_string()) texts.push_back(a.get<std::string>());
    }
    return texts;
}

void run_shell_event(App& app, HeadlessShell& shell, const std::string& event, const Json& line) {
    if (event == "second-start") {
        on_second_instance(app, texts_member(line, "args"));
    } else if (event == "page-load") {
        on_main_page_load(app, text_member(line, "window", "main"));
    } else if (event == "close-requested") {
        std::string window = text_member(line, "window", "main");
        if (!on_window_close_requested(app, window)) shell.close_preview(window);
    } else if (event == "tray-menu") {
        on_tray_menu(app, text_member(line, "id", ""));
    } else if (event == "tray-icon") {
        auto kind = tray_icon_event_named(text_member(line, "kind", ""));
        auto button = mouse_button_named(text_member(line, "button", "left"));
        if (kind && button) on_tray_icon_event(app, *kind, *button);
        else app.emit("host:error", {{"message", "unknown tray icon event"}, {"shell", event}});
    } else if (event == "notification-activated") {
        auto id = line.value("id", Json());
        if (!id.is_number_unsigned() || !shell.activate_notification(id.get<std::uint64_t>())) {
            app.emit("host:error", {{"message", "unknown notification"}, {"shell", event}});
        }
    } else if (event == "dialog-answer") {
        auto id = line.value("id", Json());
        auto value = line.value("value", Json());
        if (!value.is_null() && !value.is_string()) throw ShellLineError("`value` is not a string or null");
        std::optional<std::string> answer;
        if (value.is_string()) answer = value.get<std::string>();
        if (!id.is_number_unsigned() || !shell.answer_dialog(id.get<std::uint64_t>(), std::move(answer))) {
            app.emit("host:error", {{"message", "unknown dialog"}, {"shell", event}});
        }
    } else if (event == "deep-link") {
        on_deep_links(app, texts_member(line, "urls"));
    } else {
        app.emit("host:error", {{"message", "unknown shell event"}, {"shell", event}});
    }
}

void handle_shell_line(App& app, HeadlessShell& shell, std::string_view text) {
    Json line;
    try {
        RequestJson read = parse_request_json(text);
        if (read.duplicate) throw ShellLineError(fmt::format("duplicate field `{}`", *read.duplicate));
        line = std::move(read.value);
        run_shell_event(app, shell, text_member(line, "shell", ""), line);
    } catch (const std::exception& e) {
        Json shell_field = line.is_object() ? line.value("shell", Json()) : Json();
        app.emit("host:error", {{"message", fmt::format("invalid shell line: {}", e.what())}, {"shell", shell_field}});
    }
}

// Runs the synchronous calls, one at a time and in order, on a thread of
// their own, while the input thread waits for each to end and still sees
// SIGTERM and the end of its input: a body that waits (on a busy database,
// say) then no longer holds the exit. Stopped and joined before the
// application goes.
class SyncCallThread {
public:
    SyncCallThread() : done_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    SyncCallThread(const SyncCallThread&) = delete;
    SyncCallThread& operator=(const SyncCallThread&) = delete;
    ~SyncCallThread() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Runs `job` there and waits until it has ended; false when SIGTERM
    // (readable on `signal_fd`) or the end of the input on `input_fd` (-1:
    // not watched) came first: the job then goes on alone, and the exit's
    // answer stands in for its own. The input has ended when its writer is
    // gone and nothing is left to read; lines still waiting in it are
    // handled after the job, in order, as ever.
    bool run(std::function<void()> job, int signal_fd, int input_fd) {
        if (!done_fd_) {  // no event descriptor: the input thread runs it
            job();
            return true;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (busy_) return false;  // the last job never ended: nothing runs behind it
            job_ = std::move(job);
            busy_ = true;
            if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
        }
        wake_.notify_one();
        for (;;) {
            // Only the hang-up is asked of the input: new lines arriving
            // meanwhile wait for their turn without waking this loop.
            pollfd fds[3] = {{done_fd_.get(), POLLIN, 0}, {signal_fd, POLLIN, 0}, {input_fd, POLLRDHUP, 0}};
            if (::poll(fds, input_fd >= 0 ? 3 : 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(done_fd_.get(), &count, sizeof count);
                return true;
            }
            if (fds[1].revents & POLLIN) return false;
            if (input_fd >= 0 && fds[2].revents) {
                int unread = 0;
                if (!(fds[2].revents & POLLNVAL) && (::ioctl(input_fd, FIONREAD, &unread) != 0 || unread == 0)) {
                    return false;  // the end of the input: the exit begins, as on SIGTERM
                }
                input_fd = -1;  // lines sent before the end still come first
            }
        }
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            wake_.wait(lock, [this] { return job_ || stopping_; });
            if (!job_) return;
            std::function<void()> job = std::move(job_);
            job_ = nullptr;
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            busy_ = false;
            std::uint64_t one = 1;
            (void)!::write(done_fd_.get(), &one, sizeof one);
        }
    }

    UniqueFd done_fd_;
    std::mutex mu_;  // guards job_, busy_ and stopping_
    std::condition_variable wake_;
    std::function<void()> job_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// What handle_line decided about the input: go on, or the exit began.
enum class LineOutcome { Continue, Terminated };

// `input_fd`: the input to watch for its end while a synchronous call runs
// (-1 when more of it is already read and waits behind this line).
LineOutcome handle_line(App& app, HeadlessShell& shell, LineWriter& out, SyncCallThread& sync_calls, int signal_fd,
                        int input_fd, std::string_view text) {
    std::optional<CallRequest> request = read_call_request(text);
    if (!request) {
        out.write({{"id", nullptr}, {"err", "invalid request line"}});
        return LineOutcome::Continue;
    }
    if (request->member("shell")) {
        handle_shell_line(app, shell, text);
        return LineOutcome::Continue;
    }
    const Json id = request->id;
    ReplyFn reply = [&out, id](bool ok, Json value) {
        Json answer = Json::object();
        answer["id"] = id;
        answer[ok ? "ok" : "err"] = std::move(value);
        out.write(answer);
        wipe_json_strings(answer);  // the answer may carry a secret
    };
    if (request->fault) {
        reply(false, *request->fault);
        return LineOutcome::Continue;
    }
    Call call;
    call.name = std::move(request->name);
    call.args = std::move(request->args);
    if (const RawMember* window = request->member("window")) {
        std::optional<Json> label = try_parse_strict(window->value);
        if (label && label->is_string()) call.window_label = label->get<std::string>();
    }
    call.reply = reply;
    call.reply_json_text = [&out, id](std::string json_text) {
        out.write_parts_owned("{\"id\":" + to_compact(id) + ",\"ok\":", std::move(json_text), "}");
    };
    if (generated::dispatch_plugin_call(app, call)) return LineOutcome::Continue;
    if (bound_mode(app, call.name) == Mode::Sync) {
        // Answered before the next line is read, as ever; only the thread differs.
        bool ended = sync_calls.run([&app, call = std::move(call)]() mutable { dispatch_command(app, std::move(call)); },
                                    signal_fd, input_fd);
        return ended ? LineOutcome::Continue : LineOutcome::Terminated;
    }
    std::string name = call.name;
    if (!dispatch_command(app, std::move(call))) reply(false, command_not_found(name));
    return LineOutcome::Continue;
}

// The last road out: answers every open call, gives the reader a moment
// for those answers and ends the process, never inside a line.
[[noreturn]] void end_process(LineWriter& out, OpenCalls& open_calls, int status) {
    open_calls.answer_all_closing();
    (void)out.flush_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    (void)out.mu_.try_lock_for(std::chrono::milliseconds(100));
    ::_exit(status);
}

// Ends the process if the exit has not finished by its deadline, whatever a
// peer, a library or a lost wake-up keeps waiting: never inside a line.
// Covers the exit to the process's end (the application's and the
// runtime's destructors too): every call still open is answered first.
class ExitWatchdog {
public:
    ExitWatchdog(LineWriter& out, OpenCalls open_calls, std::chrono::steady_clock::time_point deadline, int status)
        : thread_([this, &out, open_calls, deadline, status]() mutable {
              std::unique_lock<std::mutex> lock(mu_);
              if (done_cv_.wait_until(lock, deadline, [this] { return done_; })) return;
              log::warn(kLog, "exit did not finish in time; ending the process");
              end_process(out, open_calls, status);
          }) {}
    ~ExitWatchdog() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mu_;  // guards done_
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

// The capacity asked for the input pipe: the default maximum an
// unprivileged process may set.
constexpr int kInputPipeSize = 1 << 20;
// The exit must be over this long after end of input or SIGTERM (the
// watchdog's answers and the moment the reader gets for them included).
constexpr auto kExitLimit = std::chrono::milliseconds(1700);
// What the process may take after run_headless_host returns.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kAfterReturn = std::chrono::seconds(10);
#else
constexpr auto kAfterReturn = std::chrono::milliseconds(300);
#endif
// How long the runtime's tasks get to answer once their waits are cancelled.
constexpr auto kTaskLimit = std::chrono::milliseconds(1200);

}  // namespace

int run_headless_host(const std::vector<std::string>& args, const std::function<void(App&)>& extra_setup) {
    // Before any thread starts: writes past a file-size limit or into a
    // closed pipe fail instead of ending the host, and SIGTERM and SIGINT
    // are read from a signalfd so the input loop sees them.
    ignore_write_signals();
    const sigset_t signals = block_stop_signals();
    UniqueFd signal_fd{signalfd(-1, &signals, SFD_CLOEXEC)};

    LineWriter out;
    // Declared here so that it outlives everything below: it also covers
    // their destructors.
    std::optional<ExitWatchdog> watchdog;
    LineEmitter emitter(out);
    HeadlessShell shell(emitter);
    Runtime runtime(runtime_options_from_environment());
    App app(runtime, emitter, AppPaths::from_environment(), &shell);
    SyncCallThread sync_calls;
    app.set_launch_args(args);
    register_managed_states(app);
    register_shell_plugins(app);
    register_all_commands(app.commands());
    if (extra_setup) extra_setup(app);
    try {
        setup_app(app);
    } catch (const Error& e) {
        std::fprintf(stderr, "zolvet-host: setup failed: %s\n", e.text().c_str());
        runtime.shutdown();
        return 1;
    }

    // A long call line (an upload's Base64 text) then crosses the pipe in
    // fewer, larger reads, each waking the writer once. Not a pipe, or a
    // size above the system's limit: the input stays as it is.
    (void)::fcntl(STDIN_FILENO, F_SETPIPE_SZ, kInputPipeSize);
    InputLines input;
    bool stop = false;
    while (!stop) {
        // While the reader of our output lags far behind, no new call is
        // read; the input is still watched for its end (a hang-up is
        // reported whatever is asked for), which then reads what is left.
        const bool backlogged = out.backlogged();
        pollfd fds[2] = {{STDIN_FILENO, static_cast<short>(backlogged ? POLLRDHUP : POLLIN), 0},
                         {signal_fd.get(), POLLIN, 0}};
        int n = ::poll(fds, 2, 200);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (shell.exit_requested()) break;
        if (fds[1].revents & POLLIN) break;
        if (fds[0].revents & POLLNVAL) break;  // no input at all
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLRDHUP | POLLERR))) continue;
        ssize_t got = input.read_from(STDIN_FILENO);
        if (got < 0 && errno == EINTR) continue;
        auto on_line = [&](std::string_view line) {
            try {
                const int watched_input = input.more_after_current_line() ? -1 : STDIN_FILENO;
                if (handle_line(app, shell, out, sync_calls, signal_fd.get(), watched_input, line) ==
                    LineOutcome::Terminated) {
                    stop = true;
                    return false;
                }
            } catch (const std::exception& e) {
                // A line must never take the host down; whatever went wrong is answered.
                log::warn(kLog, "request line failed: {}", e.what());
                out.write({{"id", nullptr}, {"err", "invalid request line"}});
            }
            stop = shell.exit_requested().has_value();
            return !stop;
        };
        if (got <= 0) {
            input.finish(on_line);
            break;
        }
        input.for_each_line(on_line);
    }
    // The exit step first ends what would otherwise run on (streams,
    // terminals), then cancels every call still waiting (network transfers,
    // database statements); the tasks answer "... the program is closing"
    // and the runtime waits a bounded time for them.
    const int status = shell.exit_requested().value_or(0);
    const auto exit_started = std::chrono::steady_clock::now();
    watchdog.emplace(out, app.open_calls(), exit_started + kExitLimit, status);
    on_exit(app);
    // What the streams stopped above no longer sends; nothing may wait for room.
    out.room().open();
    runtime.close_calls();
    if (!runtime.shutdown_within(kTaskLimit)) {
        // Bodies beyond the reach of cancellation (inside a database
        // client's or git's library call) still get their one answer.
        log::warn(kLog, "{} tasks still running at exit; ending the process", runtime.running_tasks());
        OpenCalls open_calls = app.open_calls();
        end_process(out, open_calls, status);
    }
    // A synchronous call cut short by SIGTERM is answered now, not when its
    // thread is joined.
    app.open_calls().answer_all_closing();
    if (!out.flush_until(exit_started + kExitLimit - std::chrono::milliseconds(100))) {
        log::warn(kLog, "the reader did not take the last answers; ending the process");
        ::_exit(status);
    }
    // The watchdog ends with this function; what runs after it (static
    // destructors, the libraries' exit handlers) gets the rest of the time
    // and a little more. The thread touches nothing but _exit. A sanitized
    // build's leak check runs then too and gets longer.
    std::thread([status, deadline = exit_started + kExitLimit + kAfterReturn] {
        std::this_thread::sleep_until(deadline);
        ::_exit(status);
    }).detach();
    return status;
}

}  // namespace zolvet::lib
