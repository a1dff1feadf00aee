// The session against the fake relay, with every wait shortened.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "support/fake_relay_process.h"
#include "tunnel/session.h"

namespace zolvet::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeRelayProcess;

// Test double that keeps what the session tells it. The session calls it from the io thread while
// the test body reads it, so each method that touches the recorded state takes the one mutex, and
// readers get copies.
class RecordingHost final : public TunnelHost {
public:
    explicit RecordingHost(std::string base_url) : auth_(RelayAuth{"tok", "dev1", std::move(base_url)}) {}

    std::optional<RelayAuth> current_auth() override {
        std::lock_guard<std::mutex> lock(mu_);
        return auth_;
    }
    // The entry goes in before the notify and under the lock, so a waiter that wakes up finds it
    // in the list.
    void publish_status(const TunnelInfo& info) override {
        std::lock_guard<std::mutex> lock(mu_);
        statuses_.push_back(info);
        cv_.notify_all();
    }
    void publish_request(const std::string&, const LogLine&) override {}
    // Just notes the id. The credentials stay as they were, so a join retried after a refresh
    // carries the same token.
    void request_auth_refresh(const std::string& id) override {
        std::lock_guard<std::mutex> lock(mu_);
        refreshes_.push_back(id);
    }

    // From here on current_auth() answers an empty optional. Call it before the run starts if the
    // session should find no sign-in at its first look.
    void sign_out() {
        std::lock_guard<std::mutex> lock(mu_);
        auth_.reset();
    }
    std::vector<TunnelInfo> statuses() {
        std::lock_guard<std::mutex> lock(mu_);
        return statuses_;
    }
    std::size_t refreshes() {
        std::lock_guard<std::mutex> lock(mu_);
        return refreshes_.size();
    }
    // Waits for a status in `state` (and `reason` when given); answers it.
    std::optional<TunnelInfo> wait_state(const std::string& state, std::optional<std::string> reason = {},
                                         std::size_t nth = 1, std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> lock(mu_);
        std::optional<TunnelInfo> found;
        // Each wake-up scans the history from the start, so a status published before this call
        // still counts and `nth` is counted over the host's whole life. After a first "connected",
        // for instance, the next one is awaited with nth = 2. A timeout leaves `found` empty.
        cv_.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (const auto& s : statuses_) {
                // The short circuit matters: `seen` grows just for entries that match both state
                // and reason. A status without a reason does not match a requested one.
                if (s.state == state && (!reason || s.reason == reason) && ++seen == nth) {
                    found = s;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    std::mutex mu_;  // guards all
    std::condition_variable cv_;
    std::optional<RelayAuth> auth_;
    std::vector<TunnelInfo> statuses_;
    std::vector<std::string> refreshes_;
};

// Dispatcher that records events by name and reports whatever counters the test puts in `now`. The
// test holds `mu` itself when it touches `events` or `now`; the two atomics need no lock.
class CountingDispatcher final : public RelayDispatcher {
public:
    void dispatch_relay_event(std::string_view event, const Json&) override {
        std::lock_guard<std::mutex> lock(mu);
        events.emplace_back(event);
    }
    void abort_all_requests() override { ++aborts; }
    Counters counters() const override {
        std::lock_guard<std::mutex> lock(mu);
        return now;
    }
    void set_max_body_bytes(std::uint64_t limit) override { this->limit = limit; }

    // Mutable because counters() is const and still has to lock.
    mutable std::mutex mu;  // guards events, now
    std::vector<std::string> events;
    Counters now;
    std::atomic<int> aborts{0};
    std::atomic<std::uint64_t> limit{0};
};

// One session on an io_context of its own.
class SessionRun {
public:
    SessionRun(SessionConfig config, std::shared_ptr<RecordingHost> host, SessionTimings timings,
               std::shared_ptr<CountingDispatcher> dispatcher = nullptr)
        : work_(asio::make_work_guard(io_)) {
        auto [sender, receiver] = make_stop_signal();
        stop_ = std::move(sender);
        DispatcherFactory factory;
        // Without a dispatcher the factory is passed on empty. With one, each call hands back the
        // same instance, so its events and counters carry over reconnects.
        if (dispatcher) {
            factory = [dispatcher](std::uint16_t, std::shared_ptr<RelayOutgoing> out, auto) {
                std::lock_guard<std::mutex> lock(dispatcher->mu);
                (void)out;
                return dispatcher;
            };
        }
        // The strand keeps the session's handlers from overlapping. The completion handler ignores
        // the exception, so `done_` means the coroutine ended, not that it ended well.
        asio::co_spawn(asio::make_strand(io_),
                       tunnel_session_task(std::move(config), host, std::move(receiver), std::move(timings), factory),
                       [this](std::exception_ptr) { done_ = true; });
        // Started last: the coroutine is only queued until run() is called, so nothing can touch
        // this object while it is still being built.
        thread_ = std::thread([this] { io_.run(); });
    }
    // The order matters. Ask the session to stop, give it time to finish its close, then release
    // the guard and stop the context so run() returns even if the session hangs. The join comes
    // last because destroying a joinable std::thread terminates the program.
    ~SessionRun() {
        stop();
        // At most 500 sleeps of 10 ms, about 5 s, so a stuck session cannot hang the test binary
        // here.
        for (int i = 0; i < 500 && !done_; ++i) std::this_thread::sleep_for(10ms);
        work_.reset();
        io_.stop();
        thread_.join();
    }
    void stop() { stop_.send(true); }
    // Moving the sender into a local destroys it on return, which is how a test ends the sender's
    // life without sending a stop.
    void drop_stop_sender() { StopSender gone = std::move(stop_); }
    bool wait_done(std::chrono::milliseconds limit = 10s) {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (done_) return true;
            std::this_thread::sleep_for(5ms);
        }
        // Reads the flag once more, since the session may have finished during the last sleep.
        return done_;
    }

private:
    // Declared before the guard and the thread, so it is destroyed after them; the guard refers to
    // this context.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    StopSender stop_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Googletest builds a new fixture for each test, so relay events and recorded attempts start
// empty. Within one test they add up across runs.
class TunnelSession : public ::testing::Test {
protected:
    SessionConfig config(std::optional<std::int64_t> expires_at = {}) {
        return {"t1", "run1", "label", relay.url(), std::nullopt, expires_at, 3000};
    }
    SessionTimings timings() {
        SessionTimings t;
        t.join_timeout = 400ms;
        t.heartbeat = 300ms;
        t.status_tick = 100ms;
        t.close_limit = 300ms;
        // Runs on the session's thread, hence the lock. It records the attempt number and returns
        // a flat 30 ms, so tests check back-off by the numbers asked for and not by elapsed time.
        // Capturing `this` works because each SessionRun is a local of the test body and goes
        // before the fixture does.
        t.reconnect_delay = [this](std::uint32_t attempt) {
            std::lock_guard<std::mutex> lock(mu);
            attempts.push_back(attempt);
            return 30ms;
        };
        return t;
    }
    std::vector<std::uint32_t> attempts_seen() {
        std::lock_guard<std::mutex> lock(mu);
        return attempts;
    }
    static Json frame_of(const Json& event) { return event["frame"]; }

    FakeRelayProcess relay;
    // Shared by the runs of a test that use it. A test that needs an empty status history for a
    // later run makes its own host, or wait_state() would match the earlier run's entries.
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>("http://127.0.0.1:1");
    std::mutex mu;  // guards attempts
    std::vector<std::uint32_t> attempts;
};

TEST_F(TunnelSession, JoinsHeartbeatsRejoinsAndLeavesBeforeClosing) {
    // The scripts have to be in place before the run is created, because the session connects and
    // joins without further prompting.
    relay.command({{"op", "script_joins"},
                   {"scripts", Json::parse(R"([{"ok":{"public_url":"https://p.example.com","slug":"p","max_body_bytes":0}}])")}});
    SessionRun run(config(), host, timings());
    auto connected = host->wait_state("connected");
    ASSERT_TRUE(connected);
    EXPECT_EQ(connected->publicUrl, "https://p.example.com");
    EXPECT_EQ(connected->slug, "p");
    EXPECT_EQ(connected->maxBodyBytes, 0u);
    ASSERT_TRUE(relay.wait_frames("heartbeat", 1));
    auto handshake = relay.events().front();
    EXPECT_EQ(handshake["path"], "/socket/websocket");
    EXPECT_EQ(handshake["query"], Json::parse(R"([["token","tok"],["client_id","dev1"],["vsn","2.0.0"]])"));
    // Frames are Phoenix arrays: join reference, message reference, topic, event, payload. The
    // join takes message number 2 and the heartbeat after it 3; the heartbeat belongs to no
    // channel, so its join reference is null.
    EXPECT_EQ(frame_of(relay.frames("phx_join")[0]), Json::parse(R"(["1","2","tunnel:t1","phx_join",{}])"));
    EXPECT_EQ(frame_of(relay.frames("heartbeat")[0]), Json::parse(R"([null,"3","phoenix","heartbeat",{}])"));

    relay.push("ping");
    ASSERT_TRUE(relay.wait_frames("pong", 1));
    EXPECT_EQ(frame_of(relay.frames("pong")[0])[0], "1");

    // A joined connection that drops is retried from the first delay.
    relay.command({{"op", "drop_tcp"}});
    ASSERT_TRUE(relay.wait_frames("phx_join", 2));
    // The join reference went from "1" to "2" with the new connection, while the message number
    // started again at 2.
    EXPECT_EQ(frame_of(relay.frames("phx_join")[1]), Json::parse(R"(["2","2","tunnel:t1","phx_join",{}])"));
    ASSERT_TRUE(host->wait_state("connected", std::nullopt, 2));
    // One drop, one delay asked for, with attempt 0.
    EXPECT_EQ(attempts_seen(), std::vector<std::uint32_t>{0});

    run.stop();
    auto closed = host->wait_state("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "stopped");
    ASSERT_TRUE(relay.wait_frames("phx_leave", 1));
    // The leave must carry the current join reference, that of the second connection.
    EXPECT_EQ(frame_of(relay.frames("phx_leave")[0])[0], "2");
    // Two closes in all: the dropped connection and the one ended by stop().
    ASSERT_TRUE(relay.wait_kind("closed", 2));
    ASSERT_TRUE(run.wait_done());
    EXPECT_EQ(host->statuses().back().state, "closed");
}

TEST_F(TunnelSession, EndsBeforeConnectingWhenExpiredSignedOutOrUntrusted) {
    {
        // The block makes the run's destructor finish this session before the next case starts. An
        // expiry one second back is already past at the first check.
        SessionRun run(config(unix_now() - 1), host, timings());
        auto closed = host->wait_state("closed");
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->reason, "expired");
    }
    {
        auto signed_out = std::make_shared<RecordingHost>("http://127.0.0.1:1");
        signed_out->sign_out();
        SessionRun run(config(), signed_out, timings());
        auto closed = signed_out->wait_state("closed");
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->reason, "signed_out");
    }
    {
        // The relay's URL in the config is unchanged; what differs from the other runs is the
        // host's base URL, and that alone gets the socket refused.
        auto elsewhere = std::make_shared<RecordingHost>("https://cloud.example.com");
        SessionRun run(config(), elsewhere, timings());
        auto closed = elsewhere->wait_state("closed");
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->reason, "untrusted_socket_url");
    }
    // Covers all three runs, as they share one relay: none of them got as far as a handshake.
    EXPECT_EQ(relay.count("handshake"), 0u);
}

TEST_F(TunnelSession, ExpiryWhileConnectedClosesWithoutLeaving) {
    // The config has no expiry, so the join reply alone sets it. In whole seconds "now + 1" leaves
    // up to one second: at 100.9 the expiry is 101 and 0.1 s remains. Waiting for "connected"
    // still works then, as the history keeps it.
    relay.command({{"op", "script_joins"}, {"scripts", Json::array({{{"ok", {{"expires_at", unix_now() + 1}}}}})}});
    SessionRun run(config(), host, timings());
    ASSERT_TRUE(host->wait_state("connected"));
    auto closed = host->wait_state("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "expired");
    ASSERT_TRUE(relay.wait_kind("closed", 1));
    EXPECT_TRUE(relay.frames("phx_leave").empty());
}

TEST_F(TunnelSession, AnExpiryFarAheadKeepsTheTunnelOpen) {
    // The last second of 9999, as text, and milliseconds near the 64-bit limit.
    const Json replies[] = {"9999-12-31T23:59:59Z", Json(9'000'000'000'000'000'000ull)};
    for (const Json& expires_at : replies) {
        auto fresh = std::make_shared<RecordingHost>("http://127.0.0.1:1");
        relay.command({{"op", "script_joins"}, {"scripts", Json::array({{{"ok", {{"expires_at", expires_at}}}}})}});
        SessionRun run(config(253'402'300'799), fresh, timings());
        ASSERT_TRUE(fresh->wait_state("connected")) << expires_at;
        // The relay keeps frames from the earlier pass, so the count starts from what is there
        // now. Two more beats, 300 ms apart, show the tunnel stayed open.
        const std::size_t beats = relay.frames("heartbeat").size();
        ASSERT_TRUE(relay.wait_frames("heartbeat", beats + 2)) << expires_at;
        run.stop();
        auto closed = fresh->wait_state("closed");
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->reason, "stopped") << expires_at;
    }
}

TEST(TunnelExpiry, WaitOfOnePass) {
    using std::chrono::milliseconds;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const milliseconds day(86'400'000);
    struct Case {
        std::optional<std::int64_t> expires_at;
        std::int64_t now;
        std::int64_t wait_ms;
        bool ends;
    };
    // `wait_ms` is the time left, capped at one day, and `ends` tells whether the expiry falls
    // within that wait. For 1'005 at 1'000 that is 5 s, so 5'000 and true; one second beyond a day
    // gives the full day and false. The extreme rows check that neither the subtraction nor the
    // step to milliseconds overflows.
    const Case cases[] = {
        {std::nullopt, 1'000, 86'400'000, false},
        {1'000, 1'000, 0, true},                      // now
        {999, 1'000, 0, true},                        // past
        {kMin, 1'000, 0, true},                       // as far past as can be
        {kMin, kMax, 0, true},
        {1'005, 1'000, 5'000, true},
        {1'000 + 86'400, 1'000, 86'400'000, true},    // exactly the longest wait
        {1'000 + 86'401, 1'000, 86'400'000, false},   // cut short: the next pass arms again
        {253'402'300'799, 1'766'000'000, 86'400'000, false},  // 9999-12-31T23:59:59Z
        {9'000'000'000'000'000, 1'766'000'000, 86'400'000, false},
        {kMax, kMin, 86'400'000, false},              // a difference past 64 bits signed
        {kMax, -1, 86'400'000, false},
    };
    for (const Case& c : cases) {
        ExpiryWait got = expiry_wait(c.expires_at, c.now, day);
        // The -1 is a label for "no expiry" in the failure text and takes no part in the check.
        EXPECT_EQ(got.wait.count(), c.wait_ms) << c.expires_at.value_or(-1) << " " << c.now;
        EXPECT_EQ(got.ends, c.ends) << c.expires_at.value_or(-1) << " " << c.now;
    }
    // A shorter longest wait caps as well.
    EXPECT_EQ(expiry_wait(1'010, 1'000, milliseconds(3'000)).wait.count(), 3'000);
    // Ten seconds remain but three are allowed, so this wait does not reach the expiry.
    EXPECT_FALSE(expiry_wait(1'010, 1'000, milliseconds(3'000)).ends);
}

TEST_F(TunnelSession, RefusalsFinalRetriedAndUnauthorizedTwice) {
    // An unlisted reason is retried and shown until a join succeeds; a final one ends.
    relay.command({{"op", "script_joins"},
                   {"scripts", Json::parse(R"([{"refuse":"busy"},{"refuse":null},{"ok":{}},{"refuse":"plan_limit"}])")}});
    {
        SessionRun run(config(), host, timings());
        auto retrying = host->wait_state("reconnecting", "busy");
        ASSERT_TRUE(retrying);
        // A refusal with a null reason is shown as "join_refused".
        ASSERT_TRUE(host->wait_state("reconnecting", "join_refused"));
        auto joined = host->wait_state("connected");
        ASSERT_TRUE(joined);
        EXPECT_FALSE(joined->reason);
        // Forces another join, which uses up the fourth script, the final refusal.
        relay.command({{"op", "drop_tcp"}});
        auto closed = host->wait_state("closed");
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->reason, "plan_limit");
        // Attempt 0 follows "busy" and 1 follows the null refusal. The successful join resets the
        // count, so the drop starts at 0 again. "plan_limit" asks for no delay.
        EXPECT_EQ(attempts_seen(), (std::vector<std::uint32_t>{0, 1, 0}));
    }
    // Two unauthorized in a row: one refresh, one retry, then the end.
    auto second = std::make_shared<RecordingHost>("http://127.0.0.1:1");
    relay.command({{"op", "script_joins"}, {"scripts", Json::parse(R"([{"refuse":"unauthorized"},{"refuse":"unauthorized"}])")}});
    SessionRun run(config(), second, timings());
    auto closed = second->wait_state("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "unauthorized");
    EXPECT_EQ(second->refreshes(), 1u);
    std::size_t retries = 0;
    for (const auto& s : second->statuses()) retries += s.state == "reconnecting" && s.reason == "unauthorized";
    EXPECT_EQ(retries, 1u);
}

TEST_F(TunnelSession, NoJoinReplyIsALostConnectionAndDelaysGrow) {
    relay.command({{"op", "script_joins"}, {"scripts", Json::parse(R"([{"none":true},{"none":true},{"none":true}])")}});
    SessionRun run(config(), host, timings());
    // Three joins go unanswered, each given up after the 400 ms join timeout; the fourth has no
    // script left and succeeds.
    ASSERT_TRUE(relay.wait_frames("phx_join", 4));
    ASSERT_TRUE(host->wait_state("connected"));
    auto seen = attempts_seen();
    ASSERT_GE(seen.size(), 3u);
    // Compares the first three only, so a further reconnect would not fail the test.
    EXPECT_EQ(std::vector<std::uint32_t>(seen.begin(), seen.begin() + 3), (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST_F(TunnelSession, UnreachableOnlyWithoutExpiryAndStopDuringBackOffDoesNotLeave) {
    // Enough refusals for both runs; were they to run out, a handshake could succeed and the
    // tunnel would connect.
    relay.command({{"op", "refuse_handshakes"}, {"statuses", Json(std::vector<int>(200, 403))}});
    auto t = timings();
    t.unreachable_after = 150ms;
    {
        SessionRun run(config(), host, t);
        auto closed = host->wait_state("closed");
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->reason, "unreachable");
    }
    auto with_expiry = std::make_shared<RecordingHost>("http://127.0.0.1:1");
    SessionRun run(config(unix_now() + 3600), with_expiry, t);
    // Retries go on well past the limit while an expiry is known.
    ASSERT_TRUE(with_expiry->wait_state("reconnecting", std::nullopt, 12));
    run.stop();
    auto closed = with_expiry->wait_state("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "stopped");
    EXPECT_TRUE(relay.frames("phx_leave").empty());
}

TEST_F(TunnelSession, RelayPushesAndStatusTicks) {
    auto dispatcher = std::make_shared<CountingDispatcher>();
    relay.command({{"op", "script_joins"}, {"scripts", Json::parse(R"([{"ok":{"max_body_bytes":null}}])")}});
    SessionRun run(config(), host, timings(), dispatcher);
    ASSERT_TRUE(host->wait_state("connected"));
    // A null limit in the join reply reaches the dispatcher as kNoBodyLimit, unlike 0, which the
    // first test sees kept as 0.
    EXPECT_EQ(dispatcher->limit.load(), kNoBodyLimit);
    // Malformed texts, other topics and unknown events get no answer; the
    // next ping's pong shows they took no message number.
    relay.command({{"op", "send_text"}, {"text", "not json"}});
    relay.command({{"op", "send_text"}, {"text", "[1,2,3]"}});
    relay.push("ping", Json::object(), std::string("tunnel:other"));
    relay.push("phx_reply", Json::parse(R"({"status":"ok"})"));
    relay.push("req_start", Json::parse(R"({"rid":"r1"})"));
    relay.push("ping");
    ASSERT_TRUE(relay.wait_frames("pong", 1));
    // Heartbeats draw from the same message numbers, so those sent before the pong have to be
    // counted. With none the pong is number 3; with one it is 4.
    std::size_t heartbeats = 0;
    for (const auto& e : relay.events()) {
        if (e["kind"] != "frame") continue;
        if (e["frame"][3] == "pong") break;
        heartbeats += e["frame"][3] == "heartbeat";
    }
    EXPECT_EQ(frame_of(relay.frames("pong")[0])[1], std::to_string(3 + heartbeats));
    {
        std::lock_guard<std::mutex> lock(dispatcher->mu);
        // The ping is answered by the session itself and the other topic is dropped, so neither
        // shows up here.
        EXPECT_EQ(dispatcher->events, (std::vector<std::string>{"phx_reply", "req_start"}));
    }
    // Counters that do not move report nothing; a move is reported once.
    std::this_thread::sleep_for(350ms);
    // The sleep spans about three status ticks of 100 ms, so a tick that reported unchanged
    // counters would already be in this count.
    const auto before = host->statuses().size();
    {
        std::lock_guard<std::mutex> lock(dispatcher->mu);
        dispatcher->now = {10, 20, 1};
    }
    // A counter report is a further status in state "connected", hence the second match.
    auto moved = host->wait_state("connected", std::nullopt, 2);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->bytesIn, 10u);
    EXPECT_EQ(moved->bytesOut, 20u);
    EXPECT_EQ(moved->requests, 1u);
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(host->statuses().size(), before + 1);

    relay.push("tunnel_closed", Json::parse(R"({"reason":"share_suspended"})"));
    auto closed = host->wait_state("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "share_suspended");
    // The closing status still carries the last counters.
    EXPECT_EQ(closed->requests, 1u);
    EXPECT_GE(dispatcher->aborts.load(), 1);
}

TEST_F(TunnelSession, ChannelErrorsReconnectAndADroppedSenderStops) {
    SessionRun run(config(), host, timings());
    ASSERT_TRUE(host->wait_state("connected"));
    relay.push("phx_error");
    ASSERT_TRUE(host->wait_state("connected", std::nullopt, 2));
    relay.command({{"op", "close_socket"}});
    ASSERT_TRUE(host->wait_state("connected", std::nullopt, 3));
    // The payload is a number and holds no reason, so the close falls back to "tunnel_closed".
    relay.push("tunnel_closed", 5);
    auto closed = host->wait_state("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "tunnel_closed");

    auto second = std::make_shared<RecordingHost>("http://127.0.0.1:1");
    SessionRun dropped(config(), second, timings());
    ASSERT_TRUE(second->wait_state("connected"));
    // Destroying the sender counts as a stop request and gives the same reason as one.
    dropped.drop_stop_sender();
    auto stopped = second->wait_state("closed");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->reason, "stopped");
}

}  // namespace
}  // namespace zolvet::tunnel

namespace zolvet::tunnel {
namespace {

// A message over the 16 MiB limit costs that connection, nothing more.
TEST_F(TunnelSession, AnOversizedMessageCostsOnlyTheConnection) {
    SessionRun run(config(), host, timings());
    ASSERT_TRUE(host->wait_state("connected"));
    // 17 << 20 is 17,825,792 bytes of padding, above the limit of 16,777,216. The text is
    // otherwise a well-formed ping, so the missing pong below shows it was never handled.
    const std::string huge = "[null,null,\"tunnel:t1\",\"ping\",{\"pad\":\"" + std::string(17 << 20, 'a') + "\"}]";
    relay.command({{"op", "send_text"}, {"text", huge}});
    ASSERT_TRUE(host->wait_state("connected", std::nullopt, 2));
    EXPECT_TRUE(relay.frames("pong").empty());
}

}  // namespace
}  // namespace zolvet::tunnel
