/*
 * Tests a coroutine that races blocking work against a stop request and a time limit. start_race
 * runs it on a runtime and turns the outcome into a future of text, while GatedWork supplies work
 * that blocks until its gate is opened. A stop finds its query through a signal registered under
 * the query's key, so tests that stop a query first wait for that key. Abandoned work is not
 * interrupted, so the tests open its gate before the runtime goes away.
 */
#include "db/common/race_query.h"

#include <gtest/gtest.h>

#include <future>

#include "db/common/query_registry.h"

namespace zolvet::db_common {
namespace {

using namespace std::chrono_literals;

// Runs race_query on the runtime's workers and hands the outcome (value or
// error text) to a future.
std::future<std::string> start_race(Runtime& runtime, std::string extension, std::optional<std::string> query_id,
                                    std::optional<std::uint64_t> timeout_ms, std::function<std::string()> work) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    // The lambda captures nothing and takes its values as parameters, because parameters are
    // copied into the coroutine frame while captures would die with this temporary lambda.
    runtime.spawn_coroutine([](Runtime& rt, std::shared_ptr<std::promise<std::string>> out, std::string ext,
                               std::optional<std::string> id, std::optional<std::uint64_t> ms,
                               std::function<std::string()> fn) -> boost::asio::awaitable<void> {
        try {
            out->set_value(co_await race_query<std::string>(rt, "test_query", ext, id, ms, std::move(fn)));
        } catch (const Error& e) {
            // Catches only Error. Another exception thrown by the work arrives here already
            // wrapped, as the "boom" case shows.
            out->set_value("error: " + e.text());
        }
    }(runtime, promise, std::move(extension), std::move(query_id), timeout_ms, std::move(work)));
    return future;
}

// Work that blocks until released, and tells when it has ended.
struct GatedWork {
    std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> opened = gate->get_future().share();
    std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
    std::future<void> ended_future = ended->get_future();
    std::function<std::string()> fn(std::string value) {
        // Captures copies of the shared state instead of this, so abandoned work may outlive the
        // GatedWork. The function can run only once, since a second set_value on ended would
        // throw.
        return [opened = opened, ended = ended, value] {
            opened.wait();
            ended->set_value();
            return value;
        };
    }
};

// Waits until a signal other than `previous` is registered under the key.
std::shared_ptr<StopSignal> wait_for_key(const std::string& key, std::shared_ptr<StopSignal> previous = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    std::shared_ptr<StopSignal> now;
    while (((now = stop_signal_for_test(key)) == nullptr || now == previous) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // On a time-out this records a failure and still returns the last signal seen, which may be
    // null.
    EXPECT_TRUE(now && now != previous);
    return now;
}

const std::string kStopped = "error: Stopped waiting for this query. The server may still be running it.";

TEST(RaceQuery, AnswersTheWorkAndLeavesNoEntry) {
    Runtime runtime;
    auto done = start_race(runtime, "ext", "q", 0, [] { return std::string("rows"); });
    EXPECT_EQ(done.get(), "rows");
    // Read without polling: the entry must already be gone when the answer becomes visible.
    EXPECT_FALSE(stop_signal_for_test(*query_key("ext", "q")));
    EXPECT_FALSE(stop_waiting_query("ext", "q")) << "a stop after the answer finds nothing";

    auto failed = start_race(runtime, "ext", "q", std::nullopt, []() -> std::string { throw Error("no such table: t"); });
    EXPECT_EQ(failed.get(), "error: no such table: t");
    auto foreign = start_race(runtime, "ext", std::nullopt, std::nullopt,
                              []() -> std::string { throw std::runtime_error("boom"); });
    EXPECT_EQ(foreign.get(), "error: test_query task failed: boom");
    runtime.shutdown();
}

TEST(RaceQuery, StopAbandonsTheWorkAtOnce) {
    Runtime runtime;
    GatedWork work;
    auto done = start_race(runtime, "ext", "q1", std::nullopt, work.fn("late"));
    wait_for_key(*query_key("ext", "q1"));
    // The key joins extension and query id, so the same id under another extension does not match.
    EXPECT_FALSE(stop_waiting_query("other", "q1")) << "another extension's key";
    EXPECT_TRUE(stop_waiting_query("ext", "q1"));
    EXPECT_EQ(done.get(), kStopped);
    EXPECT_FALSE(stop_signal_for_test(*query_key("ext", "q1")));
    // The abandoned work still runs to its end.
    work.gate->set_value();
    EXPECT_EQ(work.ended_future.wait_for(5s), std::future_status::ready);
    runtime.shutdown();
}

TEST(RaceQuery, TimeOutNamesTheLimit) {
    Runtime runtime;
    GatedWork work;
    // Without a query id there is no key to stop it by, so only the 50 ms limit can end the wait.
    auto done = start_race(runtime, "ext", std::nullopt, 50, work.fn("late"));
    EXPECT_EQ(done.get(),
              "error: Stopped waiting after 50 ms. The server may still be running this query \u2014 raise or clear "
              "the timeout in Settings if it needs longer.");
    work.gate->set_value();
    runtime.shutdown();
}

// The time-out answers while the work still runs; the work ends just as the
// program exits. The worker thread lets go of the task's strand before the
// runtime's pools and their services are destroyed (ASan sees it otherwise).
TEST(RaceQuery, AnsweredByTimeOutThenExitAtOnce) {
    // Repeats because the order in which the work ends and the runtime is torn down varies from
    // run to run.
    for (int round = 0; round < 50; ++round) {
        auto runtime = std::make_unique<Runtime>();
        GatedWork work;
        auto done = start_race(*runtime, "ext", std::nullopt, 1, work.fn("late"));
        // rfind with position 0 tests for a prefix: it gives 0 only if the text starts with these
        // words.
        EXPECT_EQ(done.get().rfind("error: Stopped waiting after 1 ms.", 0), 0u);
        work.gate->set_value();
        runtime.reset();
        EXPECT_EQ(work.ended_future.wait_for(5s), std::future_status::ready);
    }
}

TEST(RaceQuery, SameQueryIdTwiceStopsOnlyTheSecondAndTheFirstEndRemovesTheKey) {
    Runtime runtime;
    GatedWork first_work, second_work;
    auto first = start_race(runtime, "ext", "dup", std::nullopt, first_work.fn("first"));
    auto first_signal = wait_for_key(*query_key("ext", "dup"));
    auto second = start_race(runtime, "ext", "dup", std::nullopt, second_work.fn("second"));
    // The first query's signal is already under this key, so the wait must insist on a different
    // one to know that the second has registered.
    wait_for_key(*query_key("ext", "dup"), first_signal);
    EXPECT_TRUE(stop_waiting_query("ext", "dup"));
    EXPECT_EQ(second.get(), kStopped);
    // The first query still runs here but can no longer be stopped by its id; it ends only through
    // its own work.
    EXPECT_FALSE(stop_waiting_query("ext", "dup")) << "the second's end removed the key";
    first_work.gate->set_value();
    EXPECT_EQ(first.get(), "first");
    second_work.gate->set_value();
    runtime.shutdown();
}

TEST(RaceQuery, AWaitingQueryHoldsNoWorker) {
    RuntimeOptions one_worker;
    // With several workers, the spawned call below could run on another one and hide a worker
    // blocked by the query.
    one_worker.workers = 1;
    Runtime runtime(one_worker);
    GatedWork work;
    auto done = start_race(runtime, "ext", "slow", std::nullopt, work.fn("late"));
    wait_for_key(*query_key("ext", "slow"));
    // With the only worker held by the waiting query this would never run.
    std::promise<void> ran;
    runtime.spawn([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(stop_waiting_query("ext", "slow"));
    EXPECT_EQ(done.get(), kStopped);
    work.gate->set_value();
    runtime.shutdown();
}

}  // namespace
}  // namespace zolvet::db_common
