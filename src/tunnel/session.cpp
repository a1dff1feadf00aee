/*
 * Runs one tunnel session as a single coroutine. attempts() opens one relay connection after
 * another, connection() drives a link until it is lost or the session ends, and finish() reports
 * the end and winds the links down. Within a connection, each pass tries seven sources and sleeps
 * in wait_until() when none is ready; poke() cuts that sleep short. Status, expiry, back-off and
 * links outlive a single connection and sit in Session without a lock, so its methods must run on
 * one strand. start() must come first, because it creates the queue and dispatcher the rest use.
 */
#include "tunnel/session.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <vector>

#include "core/error.h"
#include "net/websocket/open_connection.h"
#include "tunnel/link.h"
#include "tunnel/socket_url.h"

namespace zolvet::tunnel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::int64_t system_unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How one connection ended: lost (retry) or the session's end with a reason.
struct ConnectionEnd {
    std::optional<std::string> reason;
};

// Must be owned by a shared_ptr before run(), since start() and attempts() call weak_from_this().
// The wake callbacks hold weak references, so a late one does nothing once the session is gone,
// and the links in links_ form no ownership cycle with it.
class Session : public std::enable_shared_from_this<Session> {
public:
    // Members initialise in declaration order, so topic_ and expiry_ must stay declared after
    // config_, whose moved-in values they read.
    Session(asio::any_io_executor executor, SessionConfig config, std::shared_ptr<TunnelHost> host, StopReceiver stop,
            SessionTimings timings, DispatcherFactory dispatchers)
        : executor_(executor),
          config_(std::move(config)),
          host_(std::move(host)),
          stop_(std::move(stop)),
          timings_(std::move(timings)),
          dispatchers_(std::move(dispatchers)),
          wake_(executor),
          topic_(tunnel_topic(config_.tunnel_id)),
          expiry_(config_.expires_at) {
        // The lambda picks the one-argument overload; the bare name is an overload set and cannot
        // be assigned to a std::function.
        if (!timings_.reconnect_delay) timings_.reconnect_delay = [](std::uint32_t n) { return reconnect_delay(n); };
        if (!timings_.unix_now) timings_.unix_now = system_unix_now;
    }

    asio::awaitable<void> run() {
        // Kept so that open() can tell a cancelled coroutine from an ordinary network failure:
        // both reach it as system_error.
        cancel_state_ = co_await asio::this_coro::cancellation_state;
        start();
        std::string reason;
        try {
            reason = co_await attempts();
        } catch (const boost::system::system_error&) {
            // Cancelled at exit: the program is closing.
            reason = "stopped";
        }
        // Named before the co_await for the reason given in attempts().
        auto finishing = finish(std::move(reason));
        co_await std::move(finishing);
    }

private:
    void start() {
        status_.tunnelId = config_.tunnel_id;
        status_.runId = config_.run_id;
        status_.port = config_.port;
        status_.label = config_.label;
        status_.state = "connecting";
        status_.publicUrl = config_.public_url;
        status_.expiresAt = config_.expires_at;
        publish();
        outgoing_ = std::make_shared<RelayOutgoing>();
        std::weak_ptr<Session> weak = weak_from_this();
        // On the session's own loop (a request task queueing its answer)
        // the poke is made at once; from elsewhere (a stop) it is posted.
        auto remote_poke = [weak, executor = executor_] {
            asio::dispatch(executor, [weak] {
                if (auto self = weak.lock()) self->poke();
            });
        };
        outgoing_->set_waker(remote_poke);
        stop_.set_waker(remote_poke);
        if (dispatchers_) {
            auto host = host_;
            auto tunnel_id = config_.tunnel_id;
            // Captures the host and the id by value instead of the session, so reporting a line
            // does not depend on the session still being alive.
            dispatcher_ = dispatchers_(config_.port, outgoing_, [host, tunnel_id](const LogLine& line) {
                host->publish_request(tunnel_id, line);
            });
        }
        // Covers both a missing factory and one that returned null. The other methods call
        // dispatcher_ without a null check, so it must be set before attempts() begins.
        if (!dispatcher_) dispatcher_ = std::make_shared<DroppingDispatcher>();
    }

    // Returns the reason the session ends with; a lost connection only leads to another round.
    // Stop, expiry and sign-in are checked again before each connection, and the auth is read
    // afresh so that a token refreshed in the meantime is used.
    asio::awaitable<std::string> attempts() {
        for (;;) {
            if (stop_.stop_requested()) co_return "stopped";
            if (expiry_ && timings_.unix_now() >= *expiry_) co_return "expired";
            auto auth = host_->current_auth();
            if (!auth) co_return "signed_out";
            // The token goes to the account's own relay hosts only.
            if (!relay_host_trusted(config_.socket_url, auth->base_url)) co_return std::string(kUntrustedSocketUrl);
            SocketUrl url = build_socket_url(config_.socket_url, auth->token, auth->client_id);
            if (!url.ok()) co_return url.error;

            // Awaitables are named first: GCC 12 destroys temporaries inside
            // a co_await expression twice.
            auto opening = open(std::move(url.url));
            std::optional<ws_client::WsOpened> opened = co_await std::move(opening);
            // Set through a reference by connection(). It stays false when the open itself failed,
            // so a failed open and a connection that never joined count as the same kind of
            // failure below.
            bool joined_here = false;
            if (opened) {
                std::weak_ptr<Session> weak = weak_from_this();
                auto link = std::make_shared<Link>(
                    std::move(*opened),
                    [weak] {
                        if (auto self = weak.lock()) self->poke();
                    },
                    timings_.close_limit, host_->output());
                opened.reset();
                // Stored before the link starts so that finish() can still wait for it. A lost
                // link may still be closing while the next connection is already open, which is
                // why links_ can hold several.
                links_.push_back(link);
                link->start();
                auto running = connection(link, joined_here);
                ConnectionEnd end = co_await std::move(running);
                if (end.reason) co_return *end.reason;
            }
            if (!joined_here) {
                // The failing period starts at the first attempt without a join, and join_result()
                // clears it. With the default of one hour, a session without an expiry gives up at
                // the first failed attempt more than an hour after that start. One with an expiry
                // keeps trying until it expires.
                const auto now = Clock::now();
                if (!failing_since_) failing_since_ = now;
                if (!expiry_ && now - *failing_since_ > timings_.unreachable_after) co_return "unreachable";
            }
            status_.state = "reconnecting";
            publish();
            const auto delay = timings_.reconnect_delay(attempt_);
            // Stops at the maximum instead of wrapping to 0, which would restart the back-off at
            // its shortest delay.
            if (attempt_ != std::numeric_limits<std::uint32_t>::max()) ++attempt_;
            // A fixed deadline, because a poke from a link or the queue can end wait_until()
            // early. The loop then sleeps for the remainder, and only a stop request shortens the
            // pause.
            const auto deadline = Clock::now() + delay;
            while (Clock::now() < deadline && !stop_.stop_requested()) co_await wait_until(deadline);
            // Forgets links whose closing is over; the others stay for a later round or for
            // finish().
            std::erase_if(links_, [](const std::shared_ptr<Link>& l) { return l->finished(); });
        }
    }

    // Returns nullopt for a failed open, which the caller treats as a lost connection.
    // Cancellation is the exception: it is rethrown so that the retry loop ends instead of trying
    // again.
    asio::awaitable<std::optional<ws_client::WsOpened>> open(std::string url) {
        ws_client::WsOptions options;
        options.verify_certificate = true;
        options.handshake_timeout_ms = static_cast<std::uint64_t>(timings_.handshake_timeout.count());
        options.max_message_size_mb = 16;
        std::optional<ws_client::WsOpened> opened;
        try {
            auto opening = ws_client::ws_open_connection(std::move(url), {}, options);
            opened.emplace(co_await std::move(opening));
        } catch (const boost::system::system_error&) {
            // This handler must stand before the std::exception one, which would otherwise swallow
            // the cancellation as well.
            if (cancel_state_.cancelled() != asio::cancellation_type::none) throw;
        } catch (const std::exception&) {
            // Every failure to open is a lost connection; its text says nothing
            // the session acts on.
        }
        co_return opened;
    }

    // State that starts afresh with each connection; whatever must survive a reconnect belongs in
    // Session.
    struct Connection {
        std::shared_ptr<Link> link;
        std::string join_ref;
        // Reference of the last frame sent. The join goes out as 2 and later frames increment
        // first, so the next one is 3. incoming() recognises the join's reply by the text "2", so
        // the two values must change together.
        std::uint64_t number = 2;
        bool joined = false;
        Clock::time_point join_deadline;
        Clock::time_point next_heartbeat;
        Clock::time_point next_status;
        // Counters as last published from this connection, compared on each status tick to keep
        // unchanged ones quiet.
        RelayDispatcher::Counters reported;
    };

    // NotReady lets the pass try the next source, Done starts a new pass, Lost leads to a
    // reconnect, and End finishes the session with the text in end_reason.
    enum class Step { NotReady, Done, Lost, End };

    // Sends the join, then loops: one pass acts on at most one ready source, and the coroutine
    // sleeps only after all seven had nothing to do. joined_here tells the caller whether this
    // connection ever joined.
    asio::awaitable<ConnectionEnd> connection(std::shared_ptr<Link> link, bool& joined_here) {
        Connection c;
        c.link = link;
        ++join_number_;
        c.join_ref = std::to_string(join_number_);
        c.link->send_text(channel_frame(c.join_ref, c.number, topic_, "phx_join", Json::object()));
        const auto now = Clock::now();
        c.join_deadline = now + timings_.join_timeout;
        c.next_heartbeat = now + timings_.heartbeat;
        c.next_status = now + timings_.status_tick;

        std::string end_reason;
        for (;;) {
            const auto pass_start = Clock::now();
            // Worked out anew on each pass because the expiry is wall-clock time while the
            // deadlines use the steady clock. A changed system clock or a new expiry from the join
            // reply therefore takes effect at the next pass, at the latest after a status tick.
            const ExpiryWait expiry = expiry_wait(expiry_, timings_.unix_now(), timings_.no_expiry_wait);
            const auto expiry_deadline = pass_start + expiry.wait;
            const bool expiry_ends = expiry.ends;
            // A random starting point keeps a source that is constantly ready, such as a busy
            // relay, from starving the others. With first = 5 the order is 5, 6, 0, 1, 2, 3, 4.
            const unsigned first = static_cast<unsigned>(random_() % 7);
            Step step = Step::NotReady;
            for (unsigned i = 0; i < 7 && step == Step::NotReady; ++i) {
                step = source((first + i) % 7, c, expiry_deadline, expiry_ends, end_reason);
            }
            if (step == Step::End) co_return ConnectionEnd{std::move(end_reason)};
            if (step == Step::Lost) {
                joined_here = c.joined;
                lose(c);
                co_return ConnectionEnd{};
            }
            if (step == Step::Done) {
                joined_here = joined_here || c.joined;
                continue;
            }
            // The remaining sources (stop, outgoing events, incoming texts) have no deadline of
            // their own and rely on poke() to end the sleep.
            auto deadline = std::min({expiry_deadline, c.next_heartbeat, c.next_status});
            if (!c.joined) deadline = std::min(deadline, c.join_deadline);
            co_await wait_until(deadline);
        }
    }

    // Looks at one source; acts when it is ready.
    Step source(unsigned which, Connection& c, Clock::time_point expiry_deadline, bool expiry_ends,
                std::string& end_reason) {
        const auto now = Clock::now();
        switch (which) {
        case 0:  // the stop signal
            if (!stop_.stop_requested()) return Step::NotReady;
            // The leave must be queued before close(), while the link still takes frames. It is
            // sent even if the join was not answered yet.
            send(c, "phx_leave", Json::object());
            c.link->close();
            dispatcher_->abort_all_requests();
            end_reason = "stopped";
            return Step::End;
        case 1:  // the expiry
            if (now < expiry_deadline) return Step::NotReady;
            // A wait cut short only starts the next pass.
            if (!expiry_ends) return Step::Done;
            c.link->close();
            dispatcher_->abort_all_requests();
            end_reason = "expired";
            return Step::End;
        case 2:  // the join's time limit
            // Lost rather than End: an unanswered join is retried on a new connection.
            if (c.joined || now < c.join_deadline) return Step::NotReady;
            return Step::Lost;
        case 3:  // heartbeat, joined or not
            if (now < c.next_heartbeat) return Step::NotReady;
            // Advances from the due time, not from now, so small delays do not add up. After a
            // long stall the missed beats are made up one per pass.
            c.next_heartbeat += timings_.heartbeat;
            ++c.number;
            // Sent on its own topic and without a join reference, so it does not go through
            // send().
            c.link->send_text(channel_frame(std::nullopt, c.number, kHeartbeatTopic, "heartbeat", Json::object()));
            return Step::Done;
        case 4:  // traffic counters, only when they moved
            if (now < c.next_status) return Step::NotReady;
            c.next_status += timings_.status_tick;
            if (c.joined) {
                auto counters = dispatcher_->counters();
                if (counters != c.reported) {
                    c.reported = counters;
                    copy_counters(counters);
                    publish();
                }
            }
            // Done even when nothing was published: the tick was used up, and the next pass
            // computes a new deadline.
            return Step::Done;
        case 5: {  // events of the request relay
            auto item = outgoing_->pop();
            if (!item) return Step::NotReady;
            // Events popped before the join are dropped, since the relay has no joined channel to
            // take them on.
            if (!c.joined) return Step::Done;
            // An item carries its payload in one of three forms, tried in this order. The first
            // moves the text out so that a large body is not copied into a second frame string.
            if (!item->payload_text.empty()) {
                ++c.number;
                c.link->send_frame(channel_frame_head(c.join_ref, c.number, topic_, item->event),
                                   std::move(item->payload_text));
            } else if (!item->payload_written.empty()) {
                ++c.number;
                c.link->send_text(
                    channel_frame_text(c.join_ref, c.number, topic_, item->event, item->payload_written));
            } else {
                send(c, item->event, item->payload);
            }
            return Step::Done;
        }
        default:  // texts from the relay
            // Queued texts are taken before the end of reading is looked at, so a final message
            // such as tunnel_closed is still handled when the relay hangs up right after it.
            if (c.link->has_incoming()) return incoming(c, c.link->take_incoming(), end_reason);
            if (c.link->read_ended()) return Step::Lost;
            return Step::NotReady;
        }
    }

    // Acts on one text from the relay. Texts that do not parse for this topic are ignored without
    // ending the connection.
    Step incoming(Connection& c, const std::string& text, std::string& end_reason) {
        auto frame = parse_relay_frame(text, topic_);
        if (!frame) return Step::Done;
        const std::string& event = frame->event;
        if (event == "ping") {
            send(c, "pong", Json::object());
            return Step::Done;
        }
        if (event == "tunnel_closed") {
            const Json& payload = frame->payload;
            end_reason = "tunnel_closed";
            // The relay's own reason replaces the default only when it is a string; another
            // payload shape keeps "tunnel_closed".
            if (payload.is_object()) {
                if (auto it = payload.find("reason"); it != payload.end() && it->is_string()) {
                    end_reason = it->get<std::string>();
                }
            }
            c.link->close();
            dispatcher_->abort_all_requests();
            return Step::End;
        }
        if (event == "phx_error" || event == "phx_close") return Step::Lost;
        // Replies to later frames carry other references and fall through to the dispatcher, as do
        // replies after the join.
        if (event == "phx_reply" && !c.joined && frame->ref.is_string() && frame->ref == "2") {
            return join_result(c, parse_join_reply(frame->payload), end_reason);
        }
        if (c.joined) dispatcher_->dispatch_relay_event(event, frame->payload);
        return Step::Done;
    }

    // Applies the relay's answer to the join. Success clears the failure tracking; a refusal
    // closes the link and either ends the session or leaves it to attempts() to try again.
    Step join_result(Connection& c, const JoinReply& reply, std::string& end_reason) {
        if (reply.ok) {
            if (reply.public_url) status_.publicUrl = reply.public_url;
            if (reply.slug) status_.slug = reply.slug;
            if (reply.expires_at) {
                // Replaces the configured expiry for the rest of the session, reconnects included.
                expiry_ = reply.expires_at;
                status_.expiresAt = reply.expires_at;
            }
            // Comes before the explicit limit, so a positive max_body_bytes in the same reply wins
            // over "unlimited".
            if (reply.max_body_unlimited) dispatcher_->set_max_body_bytes(kNoBodyLimit);
            if (reply.max_body_bytes) {
                status_.maxBodyBytes = reply.max_body_bytes;
                // 0 is shown as announced but leaves the limit as it was.
                if (*reply.max_body_bytes > 0) dispatcher_->set_max_body_bytes(*reply.max_body_bytes);
            }
            c.joined = true;
            auth_refresh_used_ = false;
            attempt_ = 0;
            failing_since_.reset();
            status_.state = "connected";
            status_.reason.reset();
            publish();
            return Step::Done;
        }
        c.link->close();
        const std::string& reason = reply.reason;
        if (is_terminal_refusal(reason)) {
            end_reason = reason;
            return Step::End;
        }
        if (reason == "unauthorized") {
            // One refresh is allowed between two successful joins. The first "unauthorized" asks
            // the host for new auth and retries; a second one before a join succeeds ends the
            // session.
            if (auth_refresh_used_) {
                end_reason = reason;
                return Step::End;
            }
            auth_refresh_used_ = true;
            host_->request_auth_refresh(config_.tunnel_id);
        }
        // Not published here: attempts() publishes it together with the "reconnecting" state.
        status_.reason = reason;
        return Step::Lost;
    }

    void send(Connection& c, std::string_view event, const Json& payload) {
        ++c.number;
        c.link->send_text(channel_frame(c.join_ref, c.number, topic_, event, payload));
    }

    // Requests are aborted because their answers belong to the lost connection, and texts still
    // queued on the link are thrown away.
    void lose(Connection& c) {
        c.link->close();
        dispatcher_->abort_all_requests();
        c.link->discard_incoming();
    }

    void copy_counters(const RelayDispatcher::Counters& counters) {
        status_.bytesIn = counters.bytes_in;
        status_.bytesOut = counters.bytes_out;
        status_.requests = counters.requests;
    }

    // Aborts what is left, publishes the final status with the last counters, then waits for the
    // links in two stages before letting go of the dispatcher and host.
    asio::awaitable<void> finish(std::string reason) {
        dispatcher_->abort_all_requests();
        status_.state = "closed";
        status_.reason = std::move(reason);
        copy_counters(dispatcher_->counters());
        publish();
        outgoing_->close();
        // Detaches the session from the stop signal, which is no longer needed once the end is
        // decided.
        stop_.set_waker(nullptr);
        // Every link this session opened is over before the session is:
        // closing ones get their close limit, then their sockets are closed.
        const bool cancelled = cancel_state_.cancelled() != asio::cancellation_type::none;
        auto all_done = [this] {
            return std::all_of(links_.begin(), links_.end(), [](const auto& l) { return l->finished(); });
        };
        if (!cancelled) {
            // With the default limit of 1,000 ms, links get 1,200 ms to close by themselves. Those
            // left are dropped and get another 500 ms, so this wait takes about 1.7 s at most.
            const auto deadline = Clock::now() + timings_.close_limit + milliseconds(200);
            try {
                while (!all_done() && Clock::now() < deadline) co_await wait_until(deadline);
                for (auto& link : links_) link->drop();
                const auto last = Clock::now() + milliseconds(500);
                while (!all_done() && Clock::now() < last) co_await wait_until(last);
            } catch (const boost::system::system_error&) {
                // Cancelled at exit while waiting: the sockets close below.
            }
        }
        for (auto& link : links_) link->drop();
        links_.clear();
        dispatcher_.reset();
        host_.reset();
    }

    // Sleeps until the deadline or a poke, whichever comes first. It does not tell which one it
    // was, so callers must check their conditions again.
    asio::awaitable<void> wait_until(Clock::time_point deadline) {
        // A poke made while the coroutine was busy found no wait to cancel. Returning at once here
        // keeps that wake-up from being lost.
        if (poked_) {
            poked_ = false;
            co_return;
        }
        wake_.expires_at(deadline);
        boost::system::error_code ignored;
        co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        poked_ = false;
    }

    // The flag serves a session that is not waiting yet, the cancel one that is. Neither is
    // locked, so this must run on the session's executor.
    void poke() {
        poked_ = true;
        wake_.cancel();
    }

    void publish() { host_->publish_status(status_); }

    asio::any_io_executor executor_;
    SessionConfig config_;
    std::shared_ptr<TunnelHost> host_;
    StopReceiver stop_;
    SessionTimings timings_;
    DispatcherFactory dispatchers_;
    asio::steady_timer wake_;
    bool poked_ = false;
    asio::cancellation_state cancel_state_;
    std::string topic_;
    TunnelInfo status_;
    std::optional<std::int64_t> expiry_;
    std::uint64_t join_number_ = 0;
    std::uint32_t attempt_ = 0;
    std::optional<Clock::time_point> failing_since_;
    bool auth_refresh_used_ = false;
    std::shared_ptr<RelayOutgoing> outgoing_;
    std::shared_ptr<RelayDispatcher> dispatcher_;
    std::vector<std::shared_ptr<Link>> links_;
    std::mt19937 random_{std::random_device{}()};
};

}  // namespace

// Example: with expires_at 100 and now 40, a limit of 86,400,000 ms gives 60,000 ms and ends; a
// limit of 30,000 ms gives 30,000 ms and does not.
ExpiryWait expiry_wait(std::optional<std::int64_t> expires_at, std::int64_t now, std::chrono::milliseconds longest) {
    if (!expires_at) return {longest, false};
    if (*expires_at <= now) return {std::chrono::milliseconds(0), true};
    // Both sides are any 64-bit values: the difference and its milliseconds
    // are compared with the limit before either can overflow.
    const auto left = static_cast<std::uint64_t>(*expires_at) - static_cast<std::uint64_t>(now);
    const auto longest_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, longest.count()));
    // With a limit of 1,500 ms this catches 2 seconds and more, while 1 second goes on to the
    // exact comparison. What passes is small enough to multiply by 1,000.
    if (left >= longest_ms / 1000 + 1) return {longest, false};
    const std::uint64_t ms = left * 1000;
    if (ms >= longest_ms) return {longest, ms == longest_ms};
    return {std::chrono::milliseconds(static_cast<std::int64_t>(ms)), true};
}

asio::awaitable<void> tunnel_session_task(SessionConfig config, std::shared_ptr<TunnelHost> host, StopReceiver stop,
                                          SessionTimings timings, DispatcherFactory dispatchers) {
    auto executor = co_await asio::this_coro::executor;
    auto session = std::make_shared<Session>(executor, std::move(config), std::move(host), std::move(stop),
                                             std::move(timings), std::move(dispatchers));
    co_await session->run();
}

}  // namespace zolvet::tunnel
