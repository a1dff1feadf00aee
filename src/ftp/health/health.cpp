/*
 * Probes registered sessions and removes the ones that no longer answer, telling the interface
 * about the loss. One process-wide state object holds the timer, its strand, the stop flag and the
 * application handle, and a coroutine on that strand alternates between sleeping and sweeping. The
 * sweep and the on-demand check share one sequence: take the session's lock, probe, release, drop
 * by identity, and report only if the drop succeeded. Whichever caller removes a session is
 * therefore the one that reports it. The stop flag is never cleared, so a start after a stop does
 * nothing.
 */
#include "ftp/health/health.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include <libssh2.h>

#include "core/log.h"
#include "lib/app.h"
#include "lib/dispatcher.h"

namespace zolvet::ftp {

namespace asio = boost::asio;

namespace {

struct HealthLoop {
    // The stop flag is atomic because the loop and the sweep read it without this mutex.
    std::mutex mu;  // guards app, timer, started
    lib::App* app = nullptr;
    bool started = false;
    std::atomic<bool> stopping{false};
    std::shared_ptr<asio::steady_timer> timer;
    std::optional<asio::strand<asio::thread_pool::executor_type>> strand;
    // Fulfilled when the loop coroutine ends. A promise can be set once only, which fits a loop
    // that starts at most once per process.
    std::promise<void> ended;
};

HealthLoop& health_loop() {
    static HealthLoop loop;
    return loop;
}

// Holds its own reference to the timer, so the timer stays valid here after the stop step has
// dropped the shared state's copy.
asio::awaitable<void> run_health_loop(lib::App& app, std::shared_ptr<asio::steady_timer> timer) {
    HealthLoop& loop = health_loop();
    // Set from a destructor so that leaving by break, by the flag or by an exception out of a
    // sweep still releases the thread waiting in the stop step.
    struct SignalEnd {
        HealthLoop& loop;
        ~SignalEnd() { loop.ended.set_value(); }
    } signal_end{loop};
    while (!loop.stopping) {
        // The period is a pause counted from the end of the previous sweep, so the first sweep
        // comes 20 s after the start. With as_tuple a cancelled wait arrives as an error code, not
        // as an exception.
        timer->expires_after(kHealthPeriod);
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || loop.stopping) break;
        co_await ftp_health_sweep(app);
    }
}

}  // namespace

void watch_ftp_sessions(lib::App& app) {
    HealthLoop& loop = health_loop();
    std::lock_guard<std::mutex> lock(loop.mu);
    if (!loop.app) loop.app = &app;
    if (loop.started || loop.stopping) return;
    loop.started = true;
    loop.strand.emplace(asio::make_strand(app.runtime().workers().get_executor()));
    loop.timer = std::make_shared<asio::steady_timer>(*loop.strand);
    app.runtime().spawn_coroutine_on(*loop.strand, run_health_loop(*loop.app, loop.timer));
}

void stop_ftp_health(lib::App& /*app*/) {
    HealthLoop& loop = health_loop();
    std::shared_ptr<asio::steady_timer> timer;
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(loop.mu);
        // Set before the cancel is posted: a loop in the middle of a sweep has no pending wait to
        // cancel and ends through this flag instead. Sharing the mutex with the start means a
        // start has either completed or will refuse.
        loop.stopping = true;
        started = loop.started;
        timer = loop.timer;
    }
    // Without a loop there is no strand to post to and nobody to fulfil the promise.
    if (!started) return;
    // The timer belongs to the loop's strand: cancelled there, never from here.
    asio::post(*loop.strand, [timer] { timer->cancel(); });
    // A sweep in progress ends within its probe's limit; exit does not wait longer.
    loop.ended.get_future().wait_for(std::chrono::seconds(1));
    // Nothing bound to the runtime's executors may outlive it: the timer and
    // the strand go now, not with the process's static objects.
    timer.reset();
    std::lock_guard<std::mutex> lock(loop.mu);
    loop.timer.reset();
    loop.strand.reset();
}

asio::awaitable<std::optional<std::string>> ftp_probe_session(FtpSession& session) {
    if (session.sftp) {
        ssh::SshSession& ssh = session.sftp->ssh();
        std::chrono::milliseconds saved = ssh.timeout();
        ssh.set_timeout(kProbeTimeout);
        std::optional<std::string> reason;
        try {
            // Resolving "." needs a reply from the server but changes nothing there.
            std::string dot = ".";
            co_await session.sftp->realpath(dot);
        } catch (const SftpError& e) {
            // Kept instead of returned at once, so that the session's usual timeout is put back
            // first.
            reason = e.what();
        }
        ssh.set_timeout(saved);
        co_return reason;
    }
    if (!session.ftp) co_return std::string("no connection");
    try {
        co_await session.ftp->noop(kProbeTimeout);
    } catch (const FtpError& e) {
        co_return std::string(e.what());
    } catch (const Error& e) {
        co_return e.text();
    }
    co_return std::nullopt;
}

// The identity test comes first because a reconnect may have put a new session under the same id,
// whose host entry and uploads must stay.
bool drop_lost_session(std::string_view conn_id, const SessionHandle& session) {
    if (!FtpSessions::instance().remove_if_same(conn_id, session)) return false;
    remove_sftp_session_host(conn_id);
    abort_chunked_uploads(conn_id);
    return true;
}

void ftp_report_connection_lost(lib::App& app, std::string_view conn_id, std::string_view reason) {
    log::info("ftp", "ftp: connection {} lost: {}", conn_id, reason);
    lib::App* stored = nullptr;
    {
        // The lock covers only the read of the handle, so the event is emitted without holding it.
        std::lock_guard<std::mutex> lock(health_loop().mu);
        stored = health_loop().app;
    }
    Json payload = Json::object();
    payload["connId"] = conn_id;
    payload["reason"] = reason;
    (stored ? *stored : app).emit("ftp:connection_lost", payload);
}

// The session must be an SFTP one, as its error text is read without a test. With no application
// handle kept yet, the drop still happens and returns true, but no event is sent.
bool drop_ended_sftp_session(std::string_view conn_id, const SessionHandle& session) {
    if (!drop_lost_session(conn_id, session)) return false;
    lib::App* app = nullptr;
    {
        std::lock_guard<std::mutex> lock(health_loop().mu);
        app = health_loop().app;
    }
    if (app) ftp_report_connection_lost(*app, conn_id, session->sftp->error_text(LIBSSH2_ERROR_CHANNEL_CLOSED));
    return true;
}

asio::awaitable<void> ftp_health_sweep(lib::App& app) {
    for (auto& [conn_id, session] : FtpSessions::instance().snapshot()) {
        if (health_loop().stopping) co_return;
        std::optional<std::string> reason;
        {
            AsyncLock::Guard guard = session->lock.try_lock();
            if (!guard.owns_lock()) continue;  // in use: not probed
            if (session->poisoned) {
                reason = "ftp session poisoned";
            } else {
                reason = co_await ftp_probe_session(*session);
            }
        }
        // The stop flag is tested again because a probe may have taken seconds. The session's lock
        // is already released here.
        if (reason && !health_loop().stopping && drop_lost_session(conn_id, session)) {
            ftp_report_connection_lost(app, conn_id, *reason);
        }
    }
}

// Waits for a busy session, unlike the sweep, which skips it. An unknown id gives false with no
// event; so does a failed probe when someone else removed the session first.
asio::awaitable<Json> ftp_check(lib::Invocation& in) {
    auto conn_id = in.arg<std::string>("connId");
    lib::App& app = in.app();
    std::optional<SessionHandle> found = FtpSessions::instance().find(conn_id);
    if (!found) co_return false;
    SessionHandle session = std::move(*found);
    std::optional<std::string> reason;
    try {
        AsyncLock::Guard guard = co_await session->lock.lock();
        if (session->poisoned) {
            reason = "ftp session poisoned";
        } else {
            reason = co_await ftp_probe_session(*session);
        }
    } catch (const Error&) {
        throw;
    } catch (const std::exception& e) {
        throw Error(task_failed("check", e));
    }
    if (reason && drop_lost_session(conn_id, session)) ftp_report_connection_lost(app, conn_id, *reason);
    co_return !reason.has_value();
}

}  // namespace zolvet::ftp
