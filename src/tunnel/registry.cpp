/*
 * Opens tunnels on command, remembers them for the life of the process and asks them to stop.
 * tunnel_open checks its arguments, stores an entry with the stop signal and the current status,
 * and starts the session on a thread of its own. From then on the session reports through its
 * host, which refreshes the shared status, tells the interface and removes the entry at "closed".
 * Closing only signals a session, so an entry normally stays listed until that report. A separate
 * count of running sessions lets the exit step wait for them after their entries are gone.
 */
#include "tunnel/registry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/error.h"
#include "core/white_space.h"
#include "lib/app.h"
#include "sync/engine/engine.h"
#include "tunnel/channel.h"
#include "tunnel/relay.h"
#include "tunnel/socket_url.h"

namespace zolvet::tunnel {
namespace {

namespace asio = boost::asio;

// Only ASCII passes valid_tunnel_id, so bytes and characters are the same count here.
constexpr std::size_t kMaxTunnelIdBytes = 128;
constexpr std::size_t kMaxRunIdBytes = 256;
// How long the exit step waits for sessions to leave their relays.
constexpr auto kExitWait = std::chrono::milliseconds(1000);

// A tunnel's current status, shared by its registry entry and its host.
struct SharedStatus {
    std::mutex mu;  // guards info
    TunnelInfo info;
};

// The status pointer also identifies one particular opening: two openings under the same id share
// the key but not this object. Destroying an entry drops its sending end, which the session sees
// as a stop.
struct TunnelEntry {
    std::string runId;
    StopSender stop;
    std::shared_ptr<SharedStatus> status;
};

struct TunnelRegistry {
    std::mutex mu;  // guards entries; taken before any entry's status lock
    std::unordered_map<std::string, TunnelEntry> entries;
};

// Built on first use; the language makes that initialisation thread-safe.
TunnelRegistry& registry() {
    static TunnelRegistry r;
    return r;
}

// Sessions still running, so the exit step can wait for them to leave.
struct LiveSessions {
    std::mutex mu;  // guards count
    std::condition_variable none_left;
    std::size_t count = 0;
};

LiveSessions& live_sessions() {
    static LiveSessions live;
    return live;
}

// Takes the failure here so that the host's operations keep their promise not to fail toward the
// session.
void emit_quietly(lib::App& app, std::string_view name, const Json& payload) {
    try {
        app.emit(name, payload);
    } catch (const std::exception&) {
        // A failure to reach the interface changes nothing for the tunnel.
    }
}

// Empty both when the application has no sync engine and when the engine has no identity. It may
// throw: current_auth turns that into "no identity", while tunnel_open lets it fail the command.
std::optional<RelayAuth> signed_in_identity(lib::App& app) {
    auto engine = app.state<sync::EngineState>();
    if (!engine) return std::nullopt;
    auto auth = sync::clone_sync_auth(*engine);
    if (!auth) return std::nullopt;
    return RelayAuth{auth->bearer_token, auth->client_id, auth->base_url};
}

// One host serves one opening. It holds the application by reference, so the application must
// outlive the session that owns the host.
class AppTunnelHost final : public TunnelHost {
public:
    AppTunnelHost(lib::App& app, std::shared_ptr<SharedStatus> status) : app_(app), status_(std::move(status)) {}

    std::optional<RelayAuth> current_auth() override {
        try {
            return signed_in_identity(app_);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    // The status lock is released before the registry lock is taken; holding both here would
    // reverse the registry-then-status order of registry_snapshot and could deadlock. The event
    // goes out last, with no lock held, so whoever receives "closed" no longer finds this opening
    // in the registry.
    void publish_status(const TunnelInfo& info) override {
        {
            std::lock_guard<std::mutex> lock(status_->mu);
            status_->info = info;
        }
        if (info.state == "closed") {
            auto& r = registry();
            std::lock_guard<std::mutex> lock(r.mu);
            auto it = r.entries.find(info.tunnelId);
            // A newer tunnel_open under the same id keeps its own entry.
            if (it != r.entries.end() && it->second.status == status_) r.entries.erase(it);
        }
        emit_quietly(app_, "tunnel-status", tunnel_info_json(info));
    }

    void publish_request(const std::string& tunnel_id, const LogLine& line) override {
        Json payload = log_line_json(line);
        // A log line carries no tunnel id, so it is added for the interface.
        payload["tunnelId"] = tunnel_id;
        emit_quietly(app_, "tunnel-request", payload);
    }

    Emitter* output() override { return &app_.emitter(); }

    void request_auth_refresh(const std::string& tunnel_id) override {
        Json payload = Json::object();
        payload["tunnelId"] = tunnel_id;
        emit_quietly(app_, "tunnel-auth-refresh", payload);
    }

private:
    lib::App& app_;
    std::shared_ptr<SharedStatus> status_;
};

// For example "dev_1-a" passes, while "dev.1", an empty id and one of 129 bytes fail. Plain range
// checks keep the result independent of the locale.
bool valid_tunnel_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxTunnelIdBytes) return false;
    for (char ch : id) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '_' || ch == '-';
        if (!ok) return false;
    }
    return true;
}

// Takes its arguments by value because the coroutine runs after tunnel_open has moved on. Once it
// has started, Leave lowers the live count however the body ends, by return or by exception, which
// matches the increment made in tunnel_open.
asio::awaitable<void> tracked_session(SessionConfig config, std::shared_ptr<TunnelHost> host, StopReceiver stop) {
    struct Leave {
        ~Leave() {
            auto& live = live_sessions();
            std::lock_guard<std::mutex> lock(live.mu);
            if (--live.count == 0) live.none_left.notify_all();
        }
    } leave;
    // The session's loop: its requests run there beside its link.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    // This executor is the tunnel's own loop, so the relay's tasks run on the same single thread
    // as the session.
    DispatcherFactory relay = [executor](std::uint16_t port, std::shared_ptr<RelayOutgoing> outgoing,
                                         std::function<void(const LogLine&)> report_line) {
        return std::make_shared<RelayShared>(executor, port, std::move(outgoing), std::move(report_line));
    };
    // Named first: GCC 12 destroys temporaries inside a co_await expression twice.
    auto session = tunnel_session_task(std::move(config), std::move(host), std::move(stop), {}, std::move(relay));
    co_await std::move(session);
}

// Runs `session` on an event loop and thread of its own ("tunnel-" and the
// id), where the session, its link to the relay and its requests take
// turns: a request passes from the relay to the local program and back
// without waking another thread at each step, as a loop that several
// threads share would. This coroutine stays on the runtime's loop, keeps
// the tunnel's loop alive until the session has ended there, and passes a
// cancellation on by a signal both sides own, so a late one finds it still
// there. The thread ends once nothing is left to run.
asio::awaitable<void> on_own_loop(std::string name, asio::awaitable<void> session) {
    // Otherwise a cancellation would throw out of the next co_await and destroy `ended` while the
    // session's completion handler still refers to it.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto loop = std::make_shared<asio::io_context>(1);
    auto work = asio::make_work_guard(*loop);
    // Linux allows 15 bytes of thread name plus the terminator and rejects longer ones. "tunnel-"
    // takes 7, so 8 bytes of the id remain: "tunnel-preview-42" becomes "tunnel-preview-". The
    // detached thread shares ownership of the loop, which therefore lives until run() returns.
    std::thread([loop, name = name.substr(0, 15)] {
        pthread_setname_np(pthread_self(), name.c_str());
        loop->run();
    }).detach();
    struct Release {
        asio::executor_work_guard<asio::io_context::executor_type>& work;
        ~Release() { work.reset(); }
    } release{work};

    struct Ending {
        asio::cancellation_signal stop;  // emitted on the tunnel's loop
        bool ended = false;              // read and written on this coroutine's executor
        // Null when the session returned normally.
        std::exception_ptr failure;
    };
    auto ending = std::make_shared<Ending>();
    const auto home = co_await asio::this_coro::executor;
    // Never expires by itself; it serves as an event that cancel() sets off.
    asio::steady_timer ended(home, std::chrono::steady_clock::time_point::max());
    // `ended` outlives the session: this coroutine waits for its end.
    asio::co_spawn(*loop, std::move(session),
                   asio::bind_cancellation_slot(ending->stop.slot(), [home, ending, &ended](std::exception_ptr failure) {
                       // The completion handler runs on the tunnel's loop. Posting moves the flag
                       // and the timer back to this coroutine's executor, where nothing else
                       // touches them at the same time.
                       asio::post(home, [ending, failure, &ended] {
                           ending->ended = true;
                           ending->failure = failure;
                           ended.cancel();
                       });
                   }));
    bool stop_sent = false;
    // A wait ends either because the session ended or because this coroutine was cancelled. After
    // a cancellation it passes the stop on once and waits again, since only the session's real end
    // may leave the loop.
    while (!ending->ended) {
        boost::system::error_code ec;
        co_await ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto state = co_await asio::this_coro::cancellation_state;
        if (!ending->ended && !stop_sent && state.cancelled() != asio::cancellation_type::none) {
            stop_sent = true;
            // A cancellation signal is not thread-safe, so it is emitted on the loop where the
            // session uses its slot.
            asio::post(*loop, [ending] { ending->stop.emit(asio::cancellation_type::terminal); });
        }
    }
    if (ending->failure) std::rethrow_exception(ending->failure);
}

// Every check comes before the first change, so a refused call leaves the registry and any running
// tunnel of that id untouched. The answer is the "connecting" status; it does not wait for the
// relay, and later states arrive as "tunnel-status" events.
asio::awaitable<Json> tunnel_open(lib::Invocation& in) {
    auto run_id = in.arg<std::string>("runId");
    auto port = in.arg<std::uint16_t>("port");
    auto label = in.opt<std::string>("label");
    auto tunnel_id = in.arg<std::string>("tunnelId");
    auto socket_url = in.arg<std::string>("socketUrl");
    auto public_url = in.opt<std::string>("publicUrl");
    auto expires_at = in.opt<Json>("expiresAt");

    if (!valid_tunnel_id(tunnel_id)) throw Error("invalid_tunnel_id");
    if (port == 0) throw Error("invalid_port");
    if (run_id.empty() || run_id.size() > kMaxRunIdBytes) throw Error("invalid_run_id");
    // A check only: the session builds the URL with the real token on every attempt.
    SocketUrl checked = build_socket_url(socket_url, "t", "c");
    if (!checked.ok()) throw Error(checked.error);
    lib::App& app = in.app();
    // The comparison needs the identity's base URL, so it is made only when someone is signed in.
    if (auto auth = signed_in_identity(app); auth && !relay_host_trusted(socket_url, auth->base_url)) {
        throw Error(std::string(kUntrustedSocketUrl));
    }

    TunnelInfo info;
    info.tunnelId = tunnel_id;
    info.runId = run_id;
    info.port = port;
    info.label = clean_label(label.value_or(""));
    info.state = "connecting";
    info.publicUrl = public_url;
    if (expires_at) info.expiresAt = parse_expires_at(*expires_at);

    auto status = std::make_shared<SharedStatus>();
    // Filled before the entry is published, so a concurrent tunnel_status sees complete values.
    status->info = info;
    auto [sender, receiver] = make_stop_signal();
    auto host = std::make_shared<AppTunnelHost>(app, status);
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mu);
        // Opening an id again replaces its tunnel. The old entry must go now, not at its "closed"
        // report, because emplace would leave an existing key unchanged. Doing both under one lock
        // means no snapshot sees the id missing in between.
        if (auto it = r.entries.find(tunnel_id); it != r.entries.end()) {
            it->second.stop.send(true);
            r.entries.erase(it);
        }
        r.entries.emplace(tunnel_id, TunnelEntry{run_id, std::move(sender), status});
    }

    SessionConfig config{tunnel_id, run_id, info.label, socket_url, public_url, info.expiresAt, port};
    {
        auto& live = live_sessions();
        std::lock_guard<std::mutex> lock(live.mu);
        // Counted before the spawn, so an exit step that runs before the session has started still
        // waits for it.
        ++live.count;
    }
    // The strand keeps the waiting coroutine and the completion posted to it from running at once
    // on different runtime threads.
    app.runtime().spawn_coroutine_on(
        asio::make_strand(app.runtime().io()),
        on_own_loop("tunnel-" + tunnel_id, tracked_session(std::move(config), host, std::move(receiver))));
    co_return tunnel_info_json(info);
}

// tunnelId wins over runId, and with neither every tunnel is asked to stop. The answer is the
// number of entries signalled; 0 is no error.
Json tunnel_close(lib::Invocation& in) {
    auto tunnel_id = in.opt<std::string>("tunnelId");
    auto run_id = in.opt<std::string>("runId");
    if (tunnel_id) return close_tunnel(*tunnel_id);
    if (run_id) return close_run_tunnels(*run_id);
    return close_all_tunnels();
}

Json tunnel_status(lib::Invocation&) {
    Json list = Json::array();
    for (const auto& info : registry_snapshot()) list.push_back(tunnel_info_json(info));
    return list;
}

// Counts matching entries, not sessions that have ended: closing two tunnels twice before either
// reports "closed" answers 2 both times. The registry lock is held while send runs the receiver's
// waker, so a waker must not call back into the registry.
template <class Match>
std::size_t signal_entries(Match match) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    std::size_t count = 0;
    for (auto& [id, entry] : r.entries) {
        if (!match(id, entry)) continue;
        entry.stop.send(true);
        ++count;
    }
    return count;
}

}  // namespace

// Control characters go before the cut, so they use up none of the limit: 125 scalars of which 10
// are controls give 115, not 110.
std::string clean_label(std::string_view label) {
    std::string kept;
    kept.reserve(label.size());
    for (std::size_t i = 0; i < label.size();) {
        char32_t cp = 0;
        std::size_t len = detail::decode_utf8_at(label, i, cp);
        // Decoding is needed because U+0080-009F take two bytes in UTF-8. A byte that does not
        // decode is kept, and stepping over it singly keeps the loop moving.
        if (len == 0) {
            kept.push_back(label[i]);
            ++i;
            continue;
        }
        if (!(cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) kept.append(label.substr(i, len));
        i += len;
    }
    return std::string(first_code_points(kept, kMaxLabelScalars));
}

// {"id":"r1"} gives r1; {"id":7} gives none, as numbers are not converted.
std::optional<std::string> json_string_field_id(std::string_view text) {
    auto parsed = try_parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("id");
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::size_t close_all_tunnels() {
    return signal_entries([](const std::string&, const TunnelEntry&) { return true; });
}

std::size_t close_run_tunnels(std::string_view run_id) {
    return signal_entries([run_id](const std::string&, const TunnelEntry& e) { return e.runId == run_id; });
}

std::size_t close_tunnel(std::string_view tunnel_id) {
    return signal_entries([tunnel_id](const std::string& id, const TunnelEntry&) { return id == tunnel_id; });
}

// Copies each status under its own lock, so callers can use the list with no lock held. Its order
// is that of an unordered map and may change between calls.
std::vector<TunnelInfo> registry_snapshot() {
    std::vector<TunnelInfo> out;
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    for (auto& [id, entry] : r.entries) {
        std::lock_guard<std::mutex> status_lock(entry.status->mu);
        out.push_back(entry.status->info);
    }
    return out;
}

void register_tunnel_commands(lib::CommandRegistry& commands) {
    commands.bind("tunnel_open", &tunnel_open);
    commands.bind("tunnel_close", &tunnel_close);
    commands.bind("tunnel_status", &tunnel_status);
}

void listen_for_run_exits(lib::App& app) {
    // The event's id is compared with the runId given to tunnel_open; a payload without a string
    // id stops nothing.
    app.listen("terminal-exit", [](const Json& payload) {
        if (auto id = json_string_field_id(to_compact(payload))) close_run_tunnels(*id);
    });
}

// The signals go out first, and the registry lock is free again before the wait, because ending
// sessions need it to report "closed". The predicate covers spurious wake-ups and the case of no
// sessions; after the time limit the exit goes on regardless.
void on_tunnel_exit(lib::App&) {
    close_all_tunnels();
    auto& live = live_sessions();
    std::unique_lock<std::mutex> lock(live.mu);
    live.none_left.wait_for(lock, kExitWait, [&] { return live.count == 0; });
}

}  // namespace zolvet::tunnel
