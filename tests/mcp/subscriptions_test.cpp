// Subscription streams with a writer that records the bytes, a context
// factory whose grants the test changes, and a short keep-alive interval.
#include "mcp/subscriptions/stream.h"

#include <gtest/gtest.h>

#include "mcp/lifecycle.h"
#include "server_fixture.h"

namespace zolvet::mcp {
namespace {

namespace asio = boost::asio;

// Shared between the test and the stream's writer. The writer is moved into the stream, so the
// test keeps this part to read the bytes and to break the connection.
struct Wire {
    std::mutex mu;  // guards bytes and broken
    std::string bytes;
    bool broken = false;
    std::string text() {
        // Returns a copy made under the lock, because the stream may append from a worker thread
        // while the test is still comparing.
        std::lock_guard<std::mutex> lock(mu);
        return bytes;
    }
};

class RecordingWriter final : public RawConnectionWriter {
public:
    explicit RecordingWriter(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {}
    asio::awaitable<bool> write_all(std::string bytes) override {
        std::lock_guard<std::mutex> lock(wire_->mu);
        // A broken wire records nothing and returns false, which is how the stream learns that the
        // other side has gone. Nothing is awaited while the lock is held, so the coroutine cannot
        // be suspended with it.
        if (wire_->broken) co_return false;
        wire_->bytes += bytes;
        co_return true;
    }

private:
    std::shared_ptr<Wire> wire_;
};

// A runtime, a hub and two switchable read grants for one test. The default keep-alive of 60
// seconds is long enough to stay out of the tests that compare the exact bytes.
struct Streams {
    Runtime runtime{RuntimeOptions{4, 2, 1}};
    std::shared_ptr<SubscriptionHub> hub;
    StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> documents = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> boards = std::make_shared<std::atomic<bool>>(true);

    explicit Streams(std::chrono::milliseconds keep_alive = std::chrono::seconds(60))
        : hub(std::make_shared<SubscriptionHub>(keep_alive)) {}
    ~Streams() {
        // The hub is closed first so that streams still waiting can send their final response and
        // end while the runtime can still run them.
        close_subscription_hub(*hub);
        runtime.shutdown();
    }

    RequestContextFactory contexts() {
        // The grants are read anew on each call, so a test can change them under an open stream.
        // The lambda holds its own shared pointers and does not depend on this object staying
        // alive.
        return [d = documents, b = boards]() -> asio::awaitable<std::optional<RequestContext>> {
            RequestContext context;
            context.grants.surfaces[static_cast<std::size_t>(McpSurface::Documents)].read = d->load();
            context.grants.surfaces[static_cast<std::size_t>(McpSurface::Boards)].read = b->load();
            co_return context;
        };
    }
    std::optional<Subscription> subscribe(bool tools, bool resources) {
        return register_subscription(hub, runtime.worker_executor(), tools, resources);
    }
    // Starts the stream of `subscription`; the future is ready when it ends.
    std::future<void> open(Subscription subscription, std::shared_ptr<Wire> wire, Json id, bool tools, bool resources) {
        auto promise = std::make_shared<std::promise<void>>();
        auto done = promise->get_future();
        // The lambda captures nothing and takes everything as parameters. Parameters are moved or
        // copied into the coroutine's frame, while captures would vanish with the temporary lambda
        // once this statement ends.
        runtime.spawn_coroutine([](std::unique_ptr<RawConnectionWriter> w, Subscription s, Json i, bool t, bool r,
                                   RequestContextFactory f, StopFlag x,
                                   std::shared_ptr<std::promise<void>> p) -> asio::awaitable<void> {
            co_await subscriptions_listen_stream(std::move(w), std::move(s), std::move(i), t, r, std::move(f), std::move(x));
            // Reached only after the stream has returned, so a ready future means that its last
            // bytes are already on the wire.
            p->set_value();
        }(std::make_unique<RecordingWriter>(wire), std::move(subscription), std::move(id), tools, resources, contexts(),
                                    stop, promise));
        return done;
    }
};

// Server-sent event framing: one data line, closed by an empty line.
std::string event(const std::string& json) { return "data: " + json + "\n\n"; }
const std::string kHead(kStreamHead);
// The subscription id repeats the id of the request that opened the stream. These texts have 7
// built in, so tests that compare with them must open their streams with id 7.
const std::string kToolsChanged = event(
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":7}}})");
const std::string kResourcesChanged = event(
    R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":7}}})");
const std::string kFinal = event(
    R"({"jsonrpc":"2.0","id":7,"result":{"resultType":"complete","_meta":{"io.modelcontextprotocol/subscriptionId":7}}})");

template <class Predicate>
bool eventually(Predicate done) {
    // Polls for at most 2400 times 25 ms, about a minute, and stops as soon as the condition
    // holds. The condition is checked once more at the end, so a change during the last sleep
    // still counts.
    for (int i = 0; i < 2400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    return done();
}

TEST(McpSubscriptions, HeadAcknowledgementKeepAliveAndFinalResponse) {
    Streams s(std::chrono::milliseconds(50));
    auto wire = std::make_shared<Wire>();
    auto done = s.open(*s.subscribe(true, false), wire, 7, true, false);
    const std::string ack = event(
        R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":7},"notifications":{"toolsListChanged":true}}})");
    // The extra 3 is the length of one keep-alive, ":\r\n". Waiting for it makes sure that the
    // comparison below has enough bytes.
    ASSERT_TRUE(eventually([&] { return wire->text().size() >= kHead.size() + ack.size() + 3; }));
    EXPECT_EQ(kHead.size(), 119u);
    EXPECT_EQ(wire->text().substr(0, kHead.size() + ack.size() + 3), kHead + ack + ":\r\n");
    close_subscription_hub(*s.hub);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // More keep-alives may have arrived by now, so only the end is compared. No change was marked,
    // so the final response follows directly after one of them.
    EXPECT_TRUE(wire->text().ends_with(":\r\n" + kFinal));
    EXPECT_EQ(s.hub->listener_count_for_test(), 0u);
}

TEST(McpSubscriptions, ChangesBeforeTheStreamLooksComeAsOneEvent) {
    Streams s;
    auto subscription = s.subscribe(true, true);
    // A mark sets a pending state and is not queued, so three marks before the stream opens give
    // one tools event. The documents mark adds one resources event, sent after it.
    for (int i = 0; i < 3; ++i) mark_list_change(*s.hub, ListChange::ToolsList);
    mark_list_change(*s.hub, ListChange::Documents);
    auto wire = std::make_shared<Wire>();
    auto done = s.open(std::move(*subscription), wire, 7, true, true);
    ASSERT_TRUE(eventually([&] { return wire->text().ends_with(kResourcesChanged); }));
    // The flag is stored before the mark, so the stream finds it set on waking and ends without
    // sending an event for boards.
    s.stop->store(true);
    mark_list_change(*s.hub, ListChange::Boards);  // wakes it; the stop flag ends it
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::string text = wire->text();
    // The first empty line made of two bare newlines closes the acknowledgement, since the head
    // has none, so the rest holds just the events and the final response.
    std::string after_ack = text.substr(text.find("\n\n") + 2);
    EXPECT_EQ(after_ack, kToolsChanged + kResourcesChanged + kFinal);
}

TEST(McpSubscriptions, ResourceOnlyStreamFollowsTheReadGrants) {
    Streams s;
    s.documents->store(false);
    auto wire = std::make_shared<Wire>();
    auto done = s.open(*s.subscribe(false, true), wire, 7, false, true);
    // Of the two surfaces only boards is readable here, and the stream asked for resources alone.
    mark_list_change(*s.hub, ListChange::Documents);  // not readable: nothing
    mark_list_change(*s.hub, ListChange::ToolsList);  // not asked for: nobody is marked
    ASSERT_TRUE(eventually([&] { return s.hub->listener_count_for_test() == 1 && wire->text().find("acknowledged") != std::string::npos; }));
    mark_list_change(*s.hub, ListChange::Boards);
    ASSERT_TRUE(eventually([&] { return wire->text().ends_with(kResourcesChanged); }));
    EXPECT_EQ(wire->text().find("list_changed"), wire->text().rfind("list_changed"));  // one event only
    // With boards gone as well, no readable surface is left. The next mark then ends the stream
    // with the final response instead of another event.
    s.boards->store(false);
    mark_list_change(*s.hub, ListChange::Boards);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(wire->text().ends_with(kResourcesChanged + kFinal));
}

TEST(McpSubscriptions, FifthStreamIsRefusedUntilOneEnds) {
    Streams s;
    std::vector<Subscription> open;
    // The hub holds at most four subscriptions at once. A slot belongs to the Subscription object,
    // so keeping these in the vector keeps the slots taken, and pop_back gives one back.
    for (int i = 0; i < 4; ++i) open.push_back(std::move(*s.subscribe(true, false)));
    EXPECT_FALSE(s.subscribe(true, false));
    open.pop_back();
    EXPECT_TRUE(s.subscribe(false, true));
    close_subscription_hub(*s.hub);
    // Three are held at this point, because the subscription made inside the check above is gone
    // again. A slot is free, so this refusal comes from the closed hub and not from the limit.
    EXPECT_FALSE(s.subscribe(true, false));  // a stopping hub takes nobody
}

TEST(McpSubscriptions, StopEndsEveryStreamAndAVanishedAgentFreesItsSlot) {
    Streams s;
    auto first = std::make_shared<Wire>();
    auto second = std::make_shared<Wire>();
    auto gone = std::make_shared<Wire>();
    auto a = s.open(*s.subscribe(true, false), first, 7, true, false);
    auto b = s.open(*s.subscribe(true, true), second, 7, true, true);
    auto c = s.open(*s.subscribe(true, false), gone, 7, true, false);
    // The acknowledgement must be out before the wire breaks, so that the write that fails is the
    // one for the change event.
    ASSERT_TRUE(eventually([&] { return gone->text().find("acknowledged") != std::string::npos; }));
    {
        std::lock_guard<std::mutex> lock(gone->mu);
        gone->broken = true;
    }
    // Marks all three streams, but only the one with the broken wire ends. Its slot is freed,
    // which leaves two listeners.
    mark_list_change(*s.hub, ListChange::ToolsList);
    ASSERT_EQ(c.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(gone->text().find("list_changed"), std::string::npos);
    EXPECT_EQ(s.hub->listener_count_for_test(), 2u);
    close_subscription_hub(*s.hub);
    ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(b.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(first->text().ends_with(kFinal));
    EXPECT_TRUE(second->text().ends_with(kFinal));
}

TEST(McpSubscriptions, NotifyReachesTheRunningServersHubOnly) {
    test::ServerApp app;
    notify_mcp_subscribers(*app.state, ListChange::ToolsList);  // stopped: nothing to do
    app.plant_server_settings(0);
    app.start();
    std::shared_ptr<SubscriptionHub> hub;
    {
        // The copied pointer keeps the hub alive after the server stops, so it can still be
        // inspected. The block releases the state before the calls below use it again.
        auto data = app.state->lock();
        hub = data->subscriptions;
    }
    auto subscription = register_subscription(hub, app.runtime.worker_executor(), true, false);
    // This listener asked for tools only, so a change to documents leaves nothing pending.
    notify_mcp_subscribers(*app.state, ListChange::Documents);
    EXPECT_EQ(subscription->listener().pending.load(), 0);
    notify_mcp_subscribers(*app.state, ListChange::ToolsList);
    EXPECT_EQ(subscription->listener().pending.load(), 1);
    app.stop();
    EXPECT_TRUE(hub->stopping.load());
    // The subscription is still held here, yet the count is zero: stopping empties the hub without
    // waiting for the holders to let go.
    EXPECT_EQ(hub->listener_count_for_test(), 0u);
}

}  // namespace
}  // namespace zolvet::mcp
