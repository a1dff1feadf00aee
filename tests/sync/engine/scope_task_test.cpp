// The scope task's schedule in virtual time: a scripted clock answers every
// wait at once (a queued wake-up wins, else the timer fires) and a scripted
// cycle stands in for the cloud.
#include "sync/engine/scope_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "core/error.h"
#include "engine_db_fixture.h"
#include "sync/engine/cloud_target.h"
#include "sync/engine/push_drain.h"

namespace zolvet::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::EngineDbTest;
using Ms = std::vector<std::int64_t>;

// Replaces time for the loop: each request is recorded and answered without suspending, so minutes
// of schedule run at once. The sleep hook gets the channel through wake_, a plain pointer that
// must be set before the loop starts and whose channel must outlive the run.
class ScriptedClock final : public ScopeClock {
public:
    // Called before wait number `n` (0-based) is answered.
    std::function<void(std::size_t n, WakeChannel&)> before_wait;
    std::function<void(WakeChannel&)> during_sleep;
    std::size_t wait_limit = 0;  // the wait with this number reports Closed

    asio::awaitable<Woken> wait_or_wake(std::chrono::milliseconds wait, WakeChannel& wake) override {
        // The number of a wait is the count recorded so far, so clearing waits between two runs
        // starts the numbering at 0 again.
        std::size_t n = waits.size();
        // The closing wait is not recorded: with a limit of 7, waits ends up with exactly seven
        // entries at most.
        if (n >= wait_limit) co_return Woken::Closed;
        waits.push_back(wait.count());
        // The hook runs before the channel is read, so a wake it sends answers this same wait.
        if (before_wait) before_wait(n, wake);
        co_return wake.try_receive() ? Woken::Wake : Woken::Timer;
    }
    asio::awaitable<void> sleep(std::chrono::milliseconds wait) override {
        sleeps.push_back(wait.count());
        if (during_sleep) during_sleep(*wake_);
        co_return;
    }

    Ms waits;
    Ms sleeps;
    WakeChannel* wake_ = nullptr;
};

// Each cycle takes the next outcome: true/false progress, or an error.
struct Outcome {
    bool progress = false;
    std::optional<TargetError> error;
};

class ScopeTaskLoop : public EngineDbTest {
protected:
    // Puts the scripted clock and cycle into the engine state before a loop can start, so a test
    // needs neither real time nor a network. The cycle records the kind of target it was given and
    // then plays the next outcome.
    ScopeTaskLoop() {
        register_engine_state(app_);
        engine_ = app_.state<EngineState>();
        clock_ = std::make_shared<ScriptedClock>();
        engine_->clock = clock_;
        engine_->run_cycle = [this](lib::App&, const std::string&, const CloudTarget& target,
                                    VaultScope) -> asio::awaitable<bool> {
            kinds_.push_back(target.kind());
            // Past the end of the script a cycle is idle: no progress and no error. Tests that
            // script nothing rely on this.
            Outcome next = cycles_ < outcomes_.size() ? outcomes_[cycles_] : Outcome{};
            // Counted before the throw, so failed cycles are included in cycles_.
            ++cycles_;
            if (next.error) throw *next.error;
            co_return next.progress;
        };
        sign_in("u1");
    }

    // A nullopt user means signed in without a known user id; being signed out is auth set to
    // nullopt.
    void sign_in(std::optional<std::string> user) {
        engine_->auth.set(SyncAuth{"http://127.0.0.1:9", "dev1", "tok", std::move(user)});
    }

    // Runs one loop until the clock closes its channel at wait `limit`.
    void run_loop(std::size_t limit, ScopeTaskConfig config = personal("personal:u1")) {
        clock_->wait_limit = limit;
        auto channel = std::make_shared<WakeChannel>(runtime_.worker_executor());
        for (int i = 0; i < queued_wakes_; ++i) channel->send();
        // Must come before run, because the sleep hook dereferences this pointer. The local
        // shared_ptr keeps the channel alive until the loop has ended.
        clock_->wake_ = channel.get();
        config.app = &app_;
        config.wake_receiver = channel;
        run(scope_task_loop(std::move(config)));
    }

    static ScopeTaskConfig personal(std::string scope) {
        ScopeTaskConfig config;
        config.scope = std::move(scope);
        config.is_personal = true;
        return config;
    }

    // Reads the states of the status events in the order they were emitted, from the start of the
    // test or the last clear.
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (const auto& p : events_.payloads("sync:status")) out.push_back(parse_strict(p).at("state").get<std::string>());
        return out;
    }

    std::shared_ptr<EngineState> engine_;
    std::shared_ptr<ScriptedClock> clock_;
    std::vector<Outcome> outcomes_;
    std::vector<CloudKind> kinds_;
    std::size_t cycles_ = 0;
    int queued_wakes_ = 0;
};

// The wait is 30 s doubled for each idle cycle in a row and capped at 240 s. Four idle cycles give
// 60, 120, 240 and 240 s, the fifth makes progress and brings back 30 s, and the sixth gives 60 s.
// The first wait is 0, so a new task cycles at once.
TEST_F(ScopeTaskLoop, IdleCyclesLengthenTheWaitAndProgressResetsIt) {
    outcomes_ = {{false, {}}, {false, {}}, {false, {}}, {false, {}}, {true, {}}, {false, {}}};
    run_loop(7);
    EXPECT_EQ(clock_->waits, (Ms{0, 60'000, 120'000, 240'000, 240'000, 30'000, 60'000}));
    EXPECT_EQ(cycles_, 7u);
    EXPECT_EQ(states(), std::vector<std::string>(7, "idle"));
}

// Each failure adds two waits: the back-off, then the normal wait, which stays at 30 s because
// failures do not raise the idle count. Ten failures make 1 + 20 entries; the success and the auth
// failure add one each, which gives the limit of 23.
TEST_F(ScopeTaskLoop, FailuresBackOffUpToFiveMinutesAndASuccessResetsTheCount) {
    for (int i = 0; i < 10; ++i) outcomes_.push_back({false, TargetError::offline("refused")});
    outcomes_.push_back({false, {}});
    outcomes_.push_back({false, TargetError::auth()});
    run_loop(23);
    Ms expected = {0};
    for (std::int64_t s : {2, 4, 8, 16, 32, 64, 128, 256, 300, 300}) {
        expected.push_back(s * 1000);
        expected.push_back(30'000);
    }
    expected.push_back(60'000);  // after the success: one idle cycle
    expected.push_back(2'000);   // the count starts over
    EXPECT_EQ(clock_->waits, expected);
    auto payloads = events_.payloads("sync:status");
    EXPECT_EQ(payloads.front(),
              R"({"workspaceId":"personal:u1","state":"offline","pending":0,"lastError":"offline: refused"})");
    // An auth failure gets its own state and no error text, unlike the offline one above.
    EXPECT_EQ(payloads.back(), R"({"workspaceId":"personal:u1","state":"auth_error","pending":0,"lastError":null})");
}

// Both waits double with the count up to a cap: 1 s times 2^8 is 256 s, while 2^9 would be 512 s
// and is cut to 300 s. The counts 64 and UINT32_MAX are there because a plain shift by that many
// bits would be undefined; they must give the cap too.
TEST_F(ScopeTaskLoop, BackoffAndIdleWaitFormulas) {
    struct Case {
        std::uint32_t n;
        std::int64_t idle_ms, backoff_ms;
    };
    for (auto c : {Case{0, 30'000, 1'000}, Case{1, 60'000, 2'000}, Case{3, 240'000, 8'000}, Case{8, 240'000, 256'000},
                   Case{9, 240'000, 300'000}, Case{64, 240'000, 300'000}, Case{UINT32_MAX, 240'000, 300'000}}) {
        EXPECT_EQ(idle_wait(c.n).count(), c.idle_ms) << c.n;
        EXPECT_EQ(backoff_wait(c.n).count(), c.backoff_ms) << c.n;
    }
}

// The queued wake answers the first wait and starts the 800 ms debounce. The ten wakes sent during
// it are absorbed by the same cycle; if one were left in the channel, the second wait would be a
// wake and add another sleep.
TEST_F(ScopeTaskLoop, WakesDuringTheDebounceGiveOneCycle) {
    queued_wakes_ = 1;
    clock_->during_sleep = [](WakeChannel& wake) {
        for (int i = 0; i < 10; ++i) wake.send();
    };
    run_loop(2);
    EXPECT_EQ(clock_->sleeps, (Ms{800}));
    EXPECT_EQ(cycles_, 2u);  // the woken cycle, then the timer's
    EXPECT_EQ(clock_->waits, (Ms{0, 60'000}));

    ScopeTaskConfig team;
    team.scope = "team:t1";
    team.team_id = "t1";
    team.is_team = true;
    // Restarts the wait numbers, since the limit of 1 would otherwise close the second run at
    // once. queued_wakes_ is still 1, so the team run debounces too, with its shorter 250 ms.
    clock_->waits.clear();
    clock_->sleeps.clear();
    run_loop(1, team);
    EXPECT_EQ(clock_->sleeps, (Ms{250}));
    EXPECT_EQ(kinds_.back(), CloudKind::Team);
    EXPECT_EQ(parse_strict(events_.payloads("sync:status").back()).at("workspaceId"), "team:t1");
}

// Waits 0 and 1 end by timer and report paused without a cycle. The wake sent before wait 2 gets a
// cycle although the engine is still inactive.
TEST_F(ScopeTaskLoop, InactiveTimerTicksPauseButWakeUpsStillCycle) {
    engine_->active = false;
    clock_->before_wait = [](std::size_t n, WakeChannel& wake) {
        if (n == 2) wake.send();
    };
    run_loop(3);
    EXPECT_EQ(states(), (std::vector<std::string>{"paused", "paused", "idle"}));
    EXPECT_EQ(clock_->waits, (Ms{0, 60'000, 120'000}));  // paused ticks raise the idle count
    EXPECT_EQ(cycles_, 1u);
}

// The wake is used up by ending the 2 s back-off, and the next wait is 0 ms. That pass counts as a
// timer tick, so the inactive engine pauses; treated as a wake, it would have run a second cycle.
TEST_F(ScopeTaskLoop, AWakeThatCutsABackoffShortIsATimerTick) {
    outcomes_ = {{false, TargetError::server("boom")}};
    clock_->before_wait = [this](std::size_t n, WakeChannel& wake) {
        if (n == 1) {  // the back-off
            wake.send();
            engine_->active = false;
        }
    };
    run_loop(3);
    EXPECT_EQ(clock_->waits, (Ms{0, 2'000, 0}));
    EXPECT_EQ(states(), (std::vector<std::string>{"offline", "paused"}));
    EXPECT_EQ(cycles_, 1u);
}

// A personal scope needs a signed-in session, even one without a user id. A vault scope also needs
// the user id to match the one in its name, so u2 or an unknown user is refused for vault:u1.
TEST_F(ScopeTaskLoop, IdentityGate) {
    struct Case {
        const char* scope;
        bool vault;
        std::optional<std::optional<std::string>> identity;  // outer nullopt: signed out
        bool cycles;
    };
    const Case cases[] = {
        {"personal:u1", false, std::nullopt, false},
        {"personal:u1", false, std::optional<std::string>{}, true},
        {"vault:u1", true, std::optional<std::string>{"u1"}, true},
        {"vault:u1", true, std::optional<std::string>{"u2"}, false},
        {"vault:u1", true, std::optional<std::string>{}, false},
    };
    for (const auto& c : cases) {
        // The cases share one fixture, so events, waits and the cycle count are reset to keep each
        // case's numbers its own.
        events_.clear();
        clock_->waits.clear();
        cycles_ = 0;
        if (c.identity) {
            sign_in(*c.identity);
        } else {
            engine_->auth.set(std::nullopt);
        }
        ScopeTaskConfig config;
        config.scope = c.scope;
        config.is_vault = c.vault;
        config.is_personal = !c.vault;
        run_loop(2, config);
        EXPECT_EQ(cycles_, c.cycles ? 2u : 0u) << c.scope;
        if (!c.cycles) {
            EXPECT_EQ(states(), (std::vector<std::string>{"auth_required", "auth_required"})) << c.scope;
            // The second wait is still 30 s, the value for an idle count of 0, whereas a paused
            // pass would have raised it to 60 s.
            EXPECT_EQ(clock_->waits, (Ms{0, 30'000})) << "the idle count stays";
        }
    }
    // The vault's transport record follows its cycles.
    EXPECT_EQ(rows("SELECT key FROM vault_device ORDER BY key"), "last_synced_at");
}

TEST_F(ScopeTaskLoop, RegistrationIsFirstComeAndRacesStartOneTask) {
    std::atomic<int> started{0};
    struct Counting final : ScopeClock {
        std::atomic<int>* started;
        asio::awaitable<Woken> wait_or_wake(std::chrono::milliseconds, WakeChannel& wake) override {
            started->fetch_add(1);
            // Suspends until a wake arrives or the channel closes, so a task stays in its first
            // wait and started counts one for it.
            co_return co_await wake.receive() ? Woken::Timer : Woken::Closed;
        }
        asio::awaitable<void> sleep(std::chrono::milliseconds) override { co_return; }
    };
    auto counting = std::make_shared<Counting>();
    counting->started = &started;
    engine_->clock = counting;
    engine_->active = false;  // every pass pauses; no cycle runs

    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i) {
        racers.emplace_back([&, i] {
            // Each thread offers a different server id for the same scope, and one entry may
            // remain.
            register_workspace_task(app_, *engine_, "w1", "srv" + std::to_string(i), std::nullopt);
        });
    }
    for (auto& t : racers) t.join();
    EXPECT_EQ(engine_->tasks.lock()->size(), 1u);
    EXPECT_EQ(zolvet::test::error_of([&] { register_workspace_task(app_, *engine_, "vault:abc", "s", "team"); }),
              "a 'vault:' scope belongs to sync_register_vault");
    // The refusal needs the full "vault:" prefix, so these near misses are ordinary scopes. With
    // w1 they make four tasks.
    for (const char* accepted : {"vaults:abc", "vault", ""}) {
        register_workspace_task(app_, *engine_, accepted, "s", std::nullopt);
    }
    EXPECT_EQ(engine_->tasks.lock()->size(), 4u);
    run(stop_all_scope_tasks(*engine_));
    EXPECT_TRUE(engine_->tasks.lock()->empty());
    // One wait for each of the four tasks: a second loop started by a losing thread would have
    // raised the count.
    EXPECT_EQ(started.load(), 4);
}

}  // namespace
}  // namespace zolvet::sync
