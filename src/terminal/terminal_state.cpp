#include "terminal/terminal_state.h"

#include <signal.h>
#include <sys/eventfd.h>

#include <array>
#include <chrono>
#include <condition_variable>

#include <fmt/format.h>

#include "core/await_room.h"
#include "core/error.h"
#include "core/log.h"
#include "core/unique_fd.h"
#include "terminal/utf8_carry.h"

namespace zolvet::terminal {
namespace {

constexpr std::string_view kLog = "zolvet::terminal";
constexpr auto kExitGrace = std::chrono::milliseconds(300);
constexpr auto kFallbackExitDelay = std::chrono::seconds(2);

std::string not_found(std::string_view id) { return fmt::format("Terminal session not found: {}", id); }

std::string json_quoted(const std::string& text) {
    return Json(text).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Built member by member: a braced list would copy the text once more.
Json output_event(const std::string& id, std::string text) {
    Json payload = Json::object();
    payload["id"] = id;
    payload["data"] = std::move(text);
    return payload;
}

}  // namespace

// The reader's word to the watcher that the output stream has ended.
struct TerminalState::OutputEnded {
    std::mutex mu;
    std::condition_variable cv;
    bool sent = false;

    void send() {
        {
            std::lock_guard<std::mutex> lock(mu);
            sent = true;
        }
        cv.notify_all();
    }
    void wait_for(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, limit, [&] { return sent; });
    }
};

platform::PtySize terminal_size(std::optional<std::uint16_t> cols, std::optional<std::uint16_t> rows) {
    platform::PtySize size;
    size.cols = std::max(cols.value_or(kDefaultCols), kMinCols);
    size.rows = std::max(rows.value_or(kDefaultRows), kMinRows);
    return size;
}

TerminalState::Session::~Session() {
    end_tree();
    if (writer) writer->close();
}

void TerminalState::Writer::close() {
    {
        std::lock_guard<std::mutex> lock(mu);
        closed = true;
    }
    wake.notify_all();
    master->close();  // wakes the write in progress
}

void TerminalState::writer_loop(std::stop_token stop, std::shared_ptr<Writer> writer) {
    while (true) {
        PendingWrite next;
        {
            std::unique_lock<std::mutex> lock(writer->mu);
            writer->wake.wait(lock, stop, [&] { return writer->closed || !writer->queue.empty(); });
            if (writer->closed || stop.stop_requested()) break;
            next = std::move(writer->queue.front());
            writer->queue.pop_front();
        }
        std::optional<std::string> failure;
        try {
            writer->master->write_all(next.bytes);
        } catch (const platform::PtyError& e) {
            failure = fmt::format("Failed to write to terminal: {}", e.what());
        }
        next.done(std::move(failure));
    }
    std::deque<PendingWrite> left;
    {
        std::lock_guard<std::mutex> lock(writer->mu);
        writer->closed = true;
        left.swap(writer->queue);
    }
    for (auto& pending : left) pending.done(std::string("Failed to write to terminal: the terminal was closed"));
}

void TerminalState::Session::end_tree() {
    if (job && !job->ended()) {
        tree_killed->store(true);
        job->end();
    }
}

TerminalState::TerminalState(Emitter& emitter) : emitter_(emitter) {}

TerminalState::~TerminalState() { close_all(); }

void TerminalState::emit(std::string_view name, const Json& payload) noexcept {
    try {
        emitter_.emit(name, payload);
    } catch (const std::exception& e) {
        // A failed emission is dropped; the terminal goes on either way.
        log::debug(kLog, "[terminal] event {} not sent: {}", name, e.what());
    }
}

void TerminalState::spawn_worker(std::function<void(std::stop_token)> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(workers_mu_);
    // Join the threads of terminals that have finished, so the list stays short.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    std::jthread thread([body = std::move(body), done](std::stop_token stop) {
        try {
            body(stop);
        } catch (const std::exception& e) {
            // The thread's outermost frame: nothing above it could handle this.
            log::error(kLog, "[terminal] thread failed: {}", e.what());
        }
        done->store(true);
    });
    workers_.push_back(Worker{std::move(thread), std::move(done)});
}

Json TerminalState::create(platform::PtySize size, bool kill_tree,
                           const std::function<BuiltCommand(const std::string&)>& build) {
    platform::PtyPair pair;
    try {
        pair = platform::open_pty(size);
    } catch (const platform::PtyError& e) {
        throw Error(fmt::format("Failed to open PTY: {}", e.what()));
    }
    std::string id;
    {
        auto data = data_.lock();
        id = fmt::format("term-{}", data->next_id++);
    }
    BuiltCommand built = build(id);
    const bool mcp_attached = built.mcp == "attached";
    auto revoke_if_attached = [&] {
        if (mcp_attached) revoke_terminal_mcp_tokens(mcp_, id);
    };

    std::optional<platform::Child> child;
    try {
        child.emplace(platform::spawn_on_pty(built.command, pair.slave.get()));
    } catch (const platform::PtyError& e) {
        revoke_if_attached();
        throw Error(fmt::format("Failed to spawn shell: {}", e.what()));
    }
    // The terminal's program leads its own session: should we die without
    // ending it, that whole session is hung up.
    hangup_.add(child->pid());
    auto session = std::make_unique<Session>();
    session->pid = child->pid();
    session->killer = child->killer();
    session->mcp_attached = mcp_attached;
    session->tree_killed = std::make_shared<std::atomic<bool>>(false);
    if (kill_tree) session->job = std::make_unique<platform::ProcessTreeJob>(child->pid());
    pair.slave.reset();
    session->writer = std::make_shared<Writer>();
    session->writer->master = pair.master;

    try {
        auto data = data_.lock();
        auto ended = std::make_shared<OutputEnded>();
        auto exit_reported = std::make_shared<std::atomic<bool>>(false);
        // The threads start while the lock is held, so the watcher's removal
        // cannot overtake the insertion below.
        spawn_worker([this, id, master = pair.master, ended, exit_reported](std::stop_token stop) {
            reader_loop(stop, id, master, ended, exit_reported);
        });
        spawn_worker([writer = session->writer](std::stop_token stop) { writer_loop(stop, writer); });
        spawn_worker([this, id, child = std::make_shared<platform::Child>(std::move(*child)), ended, exit_reported,
                      tree_killed = session->tree_killed, mcp_attached](std::stop_token stop) mutable {
            watcher_loop(stop, id, std::move(*child), ended, exit_reported, tree_killed, mcp_attached);
        });
        data->sessions[id] = std::move(session);
    } catch (const Error&) {
        // Only a poisoned lock throws here; the child must not run on unseen.
        if (session) {
            session->end_tree();
            session->killer.kill();
        }
        // The lock is the first thing that can throw here, so the child is
        // still ours to collect.
        if (child && child->wait()) {
            hangup_.remove(child->pid());
            child->reap();
        }
        revoke_if_attached();
        throw;
    }
    Json answer = Json::object();
    answer["id"] = id;
    if (built.mcp) answer["mcp"] = *built.mcp;
    return answer;
}

void TerminalState::reader_loop(std::stop_token stop, std::string id, std::shared_ptr<platform::PtyMaster> master,
                                std::shared_ptr<OutputEnded> ended, std::shared_ptr<std::atomic<bool>> exit_reported) {
    std::array<char, 4096> buffer{};
    std::string carry;
    bool first_output_seen = false;
    while (true) {
        std::size_t got = 0;
        try {
            got = master->read(buffer);
        } catch (const platform::PtyError&) {
            break;  // a read error ends the stream like its end
        }
        if (got == 0) break;
        std::string text = utf8_carry_split(carry, std::string_view(buffer.data(), got));
        if (text.empty()) continue;
        if (!first_output_seen && log::enabled(log::Level::Info)) {
            log::info(kLog, "[terminal {}] first output: {}", id, json_quoted(text));
        }
        emit("terminal-output", output_event(id, std::move(text)));
        first_output_seen = true;
        // The program in the terminal sets the pace: while the interface's
        // reader is behind, the terminal is not read and the program waits.
        wait_for_room(emitter_, stop);
    }
    std::string rest = utf8_carry_flush(carry);
    if (!rest.empty()) emit("terminal-output", output_event(id, std::move(rest)));
    ended->send();
    master.reset();
    // The fallback report for a child that outlives its terminal; the watcher
    // normally reports first.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, stop, kFallbackExitDelay, [] { return false; });
    if (stop.stop_requested()) return;
    if (!exit_reported->exchange(true)) emit("terminal-exit", Json{{"id", id}, {"code", nullptr}});
}

void TerminalState::watcher_loop(std::stop_token stop, std::string id, platform::Child child,
                                 std::shared_ptr<OutputEnded> ended, std::shared_ptr<std::atomic<bool>> exit_reported,
                                 std::shared_ptr<std::atomic<bool>> tree_killed, bool mcp_attached) {
    UniqueFd stop_signal{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::stop_callback wake(stop, [&] {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(stop_signal.get(), &one, sizeof one);
    });
    auto exit = child.wait(stop_signal.get());
    if (!exit && stop.stop_requested()) return;  // closing down: nobody listens any more
    hangup_.remove(child.pid());  // while the ended leader still holds its number
    Json code = nullptr;
    if (exit) code = tree_killed->load() && exit->signal == SIGKILL ? 1 : exit->code;
    ended->wait_for(kExitGrace);
    if (!exit_reported->exchange(true)) emit("terminal-exit", Json{{"id", id}, {"code", code}});
    if (mcp_attached) revoke_terminal_mcp_tokens(mcp_, id);
    std::unique_ptr<Session> removed;
    try {
        auto data = data_.lock();
        if (auto it = data->sessions.find(id); it != data->sessions.end()) {
            removed = std::move(it->second);
            data->sessions.erase(it);
        }
    } catch (const Error&) {
        // Poisoned: the session stays stored, as every other locker sees it.
    }
    // Dropped outside the lock: ends what is left of a tracked tree and closes
    // the pseudo-terminal. Only then is the child collected, so the tree kill
    // still finds its session under a number nobody else can have.
    removed.reset();
    child.reap();
}

void TerminalState::write(const std::string& id, std::string data, WriteDone done) {
    // Errors are thrown after the guard is gone: a throw while it is held
    // would mark the state poisoned.
    std::shared_ptr<Writer> writer;
    {
        auto locked = data_.lock();
        if (auto it = locked->sessions.find(id); it != locked->sessions.end()) writer = it->second->writer;
    }
    if (!writer) throw Error(not_found(id));
    {
        std::lock_guard<std::mutex> lock(writer->mu);
        if (!writer->closed) {
            writer->queue.push_back(PendingWrite{std::move(data), std::move(done)});
            done = nullptr;
        }
    }
    if (done) {
        done(std::string("Failed to write to terminal: the terminal was closed"));
        return;
    }
    writer->wake.notify_one();
}

void TerminalState::resize(const std::string& id, platform::PtySize size) {
    std::optional<std::string> failure;
    {
        auto locked = data_.lock();
        auto it = locked->sessions.find(id);
        if (it == locked->sessions.end()) {
            failure = not_found(id);
        } else {
            try {
                it->second->writer->master->resize(size);
            } catch (const platform::PtyError& e) {
                failure = fmt::format("Failed to resize terminal: {}", e.what());
            }
        }
    }
    if (failure) throw Error(*failure);
}

void TerminalState::kill(const std::string& id) {
    std::unique_ptr<Session> session;
    {
        auto data = data_.lock();
        auto it = data->sessions.find(id);
        if (it == data->sessions.end()) return;
        session = std::move(it->second);
        data->sessions.erase(it);
    }
    session->end_tree();
    session->killer.kill();
    if (session->mcp_attached) revoke_terminal_mcp_tokens(mcp_, id);
}

std::size_t TerminalState::stop_run_process_trees() {
    std::vector<std::unique_ptr<Session>> stopped;
    try {
        auto data = data_.lock();
        for (auto it = data->sessions.begin(); it != data->sessions.end();) {
            if (it->second->job) {
                stopped.push_back(std::move(it->second));
                it = data->sessions.erase(it);
            } else {
                ++it;
            }
        }
    } catch (const Error&) {
        return 0;  // poisoned: nothing is stopped
    }
    for (auto& session : stopped) session->end_tree();
    for (auto& session : stopped) session->killer.kill();
    std::size_t count = stopped.size();
    stopped.clear();
    if (count > 0) log::info(kLog, "[terminal] stopped {} run process tree(s)", count);
    return count;
}

void TerminalState::start_cleanup_thread() {
    spawn_worker([this](std::stop_token) { stop_run_process_trees(); });
}

void TerminalState::close_all() {
    // Every tree gets its first kill before any is waited for: the exit has a
    // deadline, and a tree not yet reached when it passes loses its members to
    // init along with their shell.
    {
        auto data = data_.lock_ignoring_poison();
        for (const auto& [id, session] : data->sessions) platform::kill_process_tree_once(session->pid);
    }
    stop_run_process_trees();
    std::map<std::string, std::unique_ptr<Session>> rest;
    {
        auto data = data_.lock_ignoring_poison();
        rest.swap(data->sessions);
    }
    // Nothing started in a terminal may outlive the program, tracked or not.
    for (auto& [id, session] : rest) {
        if (!session->job) session->job = std::make_unique<platform::ProcessTreeJob>(session->pid);
        session->end_tree();
        session->killer.kill();
    }
    rest.clear();
    std::list<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(workers_mu_);
        workers.swap(workers_);
    }
    for (auto& worker : workers) worker.thread.request_stop();
    for (auto& worker : workers) worker.thread.join();
}

}  // namespace zolvet::terminal
