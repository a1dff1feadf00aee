/*
 * Binds small command bodies to a real App and sends calls through dispatch_command, checking what
 * is answered, in which form and how often. A call carries its own reply function, which files the
 * answer under a tag in a shared, locked list; a test then waits for the number of answers it
 * expects. Synchronous calls are expected to answer in dispatch order, so their results are
 * checked by position, while concurrent asynchronous ones are looked up by tag. The last tests
 * cover the table of open calls, which answers what is still running at exit.
 */
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "lib/app.h"

namespace zolvet::lib {
namespace {

// Collects answers in arrival order.
class Answers {
public:
    // The returned function keeps a pointer to this object and may run on a pool thread, so the
    // object must outlive the calls and the list is changed only under the lock.
    ReplyFn reply_for(std::string tag) {
        return [this, tag](bool ok, Json value) {
            std::lock_guard<std::mutex> lock(mu_);
            items_.push_back({tag, ok, std::move(value)});
            cv_.notify_all();
        };
    }
    struct Item {
        std::string tag;
        bool ok;
        Json value;
    };
    // Gives up after ten seconds and returns a copy of whatever has arrived, which can be fewer or
    // more than `count`. Tests therefore check the size before they index into the result.
    std::vector<Item> wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return items_.size() >= count; });
        return items_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Item> items_;
};

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() : app_(runtime_, emitter_, AppPaths{}) {}
    // A job still running when a test ends (its answer came too late) calls
    // the app's handlers and the answers' reply: the pools are joined before
    // either goes.
    ~DispatcherTest() override { runtime_.shutdown(); }

    // The tag defaults to the command name. A test that sends the same command more than once
    // passes its own tags to tell the answers apart.
    Call call(std::string name, Json args, std::string tag = "") {
        Call c;
        c.name = std::move(name);
        c.args = std::move(args);
        c.reply = answers_.reply_for(tag.empty() ? c.name : tag);
        return c;
    }

    // The declaration order matters: app_ is constructed from runtime_ and emitter_, so both must
    // come before it.
    Runtime runtime_{{.workers = 4, .blocking = 4, .io_threads = 1}};
    NullEmitter emitter_;
    App app_;
    Answers answers_;
};

// The gate opens only after both dispatches have returned. Running the slow body inside
// dispatch_command would hang the test at the first call, and "quick" is sure to come first only
// if a synchronous call has answered by the time its dispatch returns.
TEST_F(DispatcherTest, SynchronousCallAnswersBeforeASlowAsynchronousOne) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    app_.commands().bind_for_test("slow_async", Mode::Async, [gate](Invocation&) -> Json {
        gate.wait();
        return "slow";
    });
    app_.commands().bind_for_test("quick_sync", Mode::Sync, [](Invocation&) -> Json { return "quick"; });
    ASSERT_TRUE(dispatch_command(app_, call("slow_async", Json::object())));
    ASSERT_TRUE(dispatch_command(app_, call("quick_sync", Json::object())));
    release.set_value();
    auto got = answers_.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].value, "quick");
    EXPECT_EQ(got[1].value, "slow");
}

TEST_F(DispatcherTest, SecretArgumentsLeaveNoCopyInTheCall) {
    const std::string secret = "correct horse battery staple";
    std::string decoded;
    std::string left_in_call;
    bool buffer_zeroed = false;
    app_.commands().bind_for_test("take_secret", Mode::Sync, [&](Invocation& in) -> Json {
        const Json& source = in.call().args["passphrase"];
        // The address is taken before decoding so that the same memory can be inspected
        // afterwards. In the second call the argument is the number 5, so this is null, but arg
        // throws before the pointer is used.
        const char* bytes = source.is_string() ? source.get_ref<const std::string&>().data() : nullptr;
        SecretText passphrase = in.arg<SecretText>("passphrase");
        decoded.assign(passphrase.begin(), passphrase.end());
        // Decoding a SecretText empties the string inside the call's arguments as well as handing
        // out the text.
        left_in_call = source.get<std::string>();
        // An empty string alone would not prove the wipe, since its old characters could remain in
        // the buffer. This reads the 28 bytes where the secret stood.
        buffer_zeroed = std::all_of(bytes, bytes + secret.size(), [](char c) { return c == '\0'; });
        return nullptr;
    });
    ASSERT_TRUE(dispatch_command(app_, call("take_secret", {{"passphrase", secret}})));
    ASSERT_TRUE(dispatch_command(app_, call("take_secret", {{"passphrase", 5}}, "wrong type")));
    auto got = answers_.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].ok);
    // These three values still describe the first call, because the second one ended in arg before
    // it could overwrite them.
    EXPECT_EQ(decoded, secret);
    EXPECT_EQ(left_in_call, "");
    EXPECT_TRUE(buffer_zeroed);
    EXPECT_EQ(got[1].value, "invalid args `passphrase` for command `take_secret`: invalid type: integer `5`, expected a string");
}

TEST_F(DispatcherTest, DecodingFailuresUseExactTextsAndSkipTheBody) {
    int body_runs = 0;
    // Arguments are decoded one by one as the body asks for them, and the first failure throws out
    // of the body. The counter comes after the last read, so it stays 0 if any of them fails.
    app_.commands().bind_for_test("count_things", Mode::Sync, [&](Invocation& in) -> Json {
        auto count = in.arg<std::uint32_t>("count");
        auto label = in.arg<std::string>("label");
        auto note = in.opt<std::string>("note");
        ++body_runs;
        return Json{{"count", count}, {"label", label}, {"note", note ? Json(*note) : Json()}};
    });
    struct Case {
        const char* args;
        const char* error;
    };
    // A wrong kind of JSON value is an "invalid type", while an integer outside the range is an
    // "invalid value": 4294967296 is 2^32, one more than a u32 holds. The two `label` cases carry
    // a good count of 3, so decoding gets past the first argument.
    const Case cases[] = {
        {R"({"label":"x"})", "invalid args `count` for command `count_things`: command count_things missing required key count"},
        {R"({"count":-1,"label":"x"})", "invalid args `count` for command `count_things`: invalid value: integer `-1`, expected u32"},
        {R"({"count":1.5,"label":"x"})", "invalid args `count` for command `count_things`: invalid type: floating point `1.5`, expected u32"},
        {R"({"count":4294967296,"label":"x"})", "invalid args `count` for command `count_things`: invalid value: integer `4294967296`, expected u32"},
        {R"({"count":"3","label":"x"})", "invalid args `count` for command `count_things`: invalid type: string \"3\", expected u32"},
        {R"({"count":3,"label":null})", "invalid args `label` for command `count_things`: invalid type: null, expected a string"},
        {R"({"count":3,"label":true})", "invalid args `label` for command `count_things`: invalid type: boolean `true`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // The arguments' own text serves as the tag, so a failed check below names the case it
        // belongs to.
        ASSERT_TRUE(dispatch_command(app_, call("count_things", parse_strict(c.args), c.args)));
    }
    auto got = answers_.wait_for(std::size(cases));
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(got[i].tag);
        EXPECT_FALSE(got[i].ok);
        EXPECT_EQ(got[i].value, cases[i].error);
    }
    EXPECT_EQ(body_runs, 0);
}

TEST_F(DispatcherTest, OptionalMayBeMissingAndUnreadKeysAreIgnored) {
    app_.commands().bind_for_test("count_things", Mode::Sync, [&](Invocation& in) -> Json {
        auto count = in.arg<std::uint32_t>("count");
        auto note = in.opt<std::string>("note");
        return Json{{"count", count}, {"hasNote", note.has_value()}};
    });
    // 4294967295 is the largest u32 and must pass. `extra` is never asked for, so it causes no
    // error.
    dispatch_command(app_, call("count_things", parse_strict(R"({"count":4294967295,"extra":[1,2]})"), "max"));
    // An explicit null counts as absent for opt, although arg rejects null for a required string.
    dispatch_command(app_, call("count_things", parse_strict(R"({"count":0,"note":null})"), "zero"));
    auto got = answers_.wait_for(2);
    EXPECT_TRUE(got[0].ok);
    EXPECT_EQ(got[0].value, parse_strict(R"({"count":4294967295,"hasNote":false})"));
    EXPECT_EQ(got[1].value, parse_strict(R"({"count":0,"hasNote":false})"));
}

TEST_F(DispatcherTest, ForeignExceptionAnswersTaskFailedAndTheNextCallRuns) {
    app_.commands().bind_for_test("explode", Mode::Async, [](Invocation&) -> Json { throw std::runtime_error("kaput"); });
    // The text of an Error reaches the caller unchanged. The runtime_error above is foreign to the
    // command layer, so its text gets the command name and "task failed" in front.
    app_.commands().bind_for_test("refuse", Mode::Sync, [](Invocation&) -> Json { throw Error("Title must not be empty"); });
    app_.commands().bind_for_test("fine", Mode::Sync, [](Invocation&) -> Json { return nullptr; });
    dispatch_command(app_, call("refuse", Json::object()));
    dispatch_command(app_, call("fine", Json::object()));
    // The asynchronous call goes last so that the two synchronous answers keep positions 0 and 1.
    dispatch_command(app_, call("explode", Json::object()));
    auto got = answers_.wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].value, "Title must not be empty");
    EXPECT_TRUE(got[1].ok);
    EXPECT_TRUE(got[1].value.is_null());
    EXPECT_FALSE(got[2].ok);
    EXPECT_EQ(got[2].value, "explode task failed: kaput");
}

TEST_F(DispatcherTest, CoroutineBodiesAwaitBlockingWorkAndAnswerOnce) {
    app_.commands().bind_for_test("add_async", Mode::Async, [](Invocation& in) -> boost::asio::awaitable<Json> {
        auto a = in.arg<std::uint32_t>("a");
        // The lambda runs on another thread while the coroutine is suspended, so it takes its own
        // copy of `a`. With 41 it returns 42, which becomes the answer.
        std::uint32_t sum = co_await in.app().runtime().blocking(in.name(), [a] { return a + 1u; });
        co_return sum;
    });
    app_.commands().bind_for_test("fail_async", Mode::Async, [](Invocation& in) -> boost::asio::awaitable<Json> {
        // The exception leaves the blocking job and is rethrown at the co_await, so it is answered
        // like one thrown by the body itself.
        co_await in.app().runtime().blocking(in.name(), [] { throw std::runtime_error("disk gone"); });
        co_return nullptr;
    });
    // on_blocking_pool adapts a plain function, one without co_await, to an asynchronous command.
    app_.commands().bind_for_test("wrapped", Mode::Async,
                                  on_blocking_pool([](Invocation& in) -> Json { return in.arg<std::string>("s"); }));
    dispatch_command(app_, call("add_async", {{"a", 41}}));
    dispatch_command(app_, call("add_async", {{"a", "x"}}, "bad"));
    dispatch_command(app_, call("fail_async", Json::object()));
    dispatch_command(app_, call("wrapped", {{"s", "kept"}}));
    auto got = answers_.wait_for(4);
    ASSERT_EQ(got.size(), 4u);
    std::map<std::string, Json> by_tag;
    // The four calls run concurrently and can finish in any order, hence the lookup by tag.
    for (auto& item : got) by_tag[item.tag] = item.value;
    EXPECT_EQ(by_tag["add_async"], 42);
    EXPECT_EQ(by_tag["bad"], "invalid args `a` for command `add_async`: invalid type: string \"x\", expected u32");
    EXPECT_EQ(by_tag["fail_async"], "fail_async task failed: disk gone");
    EXPECT_EQ(by_tag["wrapped"], "kept");
}

TEST_F(DispatcherTest, WrittenJsonIsHandedOverAsIsOrReadBack) {
    app_.commands().bind_for_test("written", Mode::Async, [](Invocation& in) -> boost::asio::awaitable<RawJson> {
        if (in.opt<bool>("fail").value_or(false)) throw Error("Not connected");
        co_return RawJson{R"({"b":1,"a":[2]})"};
    });
    std::promise<std::string> text;
    Call as_text = call("written", Json::object());
    // With this function set, the body's text is delivered exactly as written and the ordinary
    // reply stays unused, so the list later holds just the two other answers.
    as_text.reply_json_text = [&text](std::string json) { text.set_value(std::move(json)); };
    dispatch_command(app_, std::move(as_text));
    EXPECT_EQ(text.get_future().get(), R"({"b":1,"a":[2]})");

    // Without a text receiver the written JSON is parsed into a value for the ordinary reply. Key
    // "b" still comes before "a" when it is printed again, so parsing keeps the order of the keys.
    dispatch_command(app_, call("written", Json::object(), "parsed"));
    dispatch_command(app_, call("written", {{"fail", true}}, "failed"));
    auto got = answers_.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    std::map<std::string, Answers::Item> by_tag;
    for (auto& item : got) by_tag[item.tag] = item;
    EXPECT_TRUE(by_tag["parsed"].ok);
    EXPECT_EQ(to_compact(by_tag["parsed"].value), R"({"b":1,"a":[2]})");
    EXPECT_FALSE(by_tag["failed"].ok);
    EXPECT_EQ(by_tag["failed"].value, "Not connected");
    // A body that writes its own JSON is still a coroutine, so it is refused for a synchronous
    // command too.
    EXPECT_THROW(app_.commands().bind_for_test("sync_written", Mode::Sync,
                                               [](Invocation&) -> boost::asio::awaitable<RawJson> { co_return RawJson{}; }),
                 std::logic_error);
}

// The mismatch is reported when the command is bound, so it shows up without any call being made.
TEST_F(DispatcherTest, ACoroutineBodyCannotServeASynchronousCommand) {
    EXPECT_THROW(app_.commands().bind_for_test("sync_waits", Mode::Sync,
                                               [](Invocation&) -> boost::asio::awaitable<Json> { co_return nullptr; }),
                 std::logic_error);
}

TEST_F(DispatcherTest, BytesPayloadAndUnmanagedState) {
    struct Missing {};
    app_.commands().bind_for_test("needs_key", Mode::Sync, [](Invocation& in) -> Json { return in.arg<std::string>("path"); });
    app_.commands().bind_for_test("needs_state", Mode::Sync, [](Invocation& in) -> Json {
        // Nothing registers a Missing, so this throws; the string passed in is only the field name
        // for the error text.
        in.state<Missing>("missing");
        return nullptr;
    });
    Call bytes = call("needs_key", Json::object());
    // The arguments are an empty object, yet the answer must speak of the bytes payload and not of
    // a missing key.
    bytes.bytes_payload = true;
    dispatch_command(app_, std::move(bytes));
    dispatch_command(app_, call("needs_state", Json::object()));
    auto got = answers_.wait_for(2);
    EXPECT_EQ(got[0].value,
              "invalid args `path` for command `needs_key`: command needs_key expected a value for key path but the IPC "
              "call used a bytes payload");
    // rfind from position 0 can match only at the start, so the rest of the message is left open.
    EXPECT_EQ(got[1].value.get<std::string>().rfind("state not managed for field `missing` on command `needs_state`", 0), 0u);
}

TEST_F(DispatcherTest, UnknownAndUnboundNamesAreNotHandled) {
    // A name of the table that nothing has bound yet.
    EXPECT_FALSE(dispatch_command(app_, call("mcp_respond", Json::object())));
    // With the commands bound, the names below fail for their spelling alone: wrong case, a
    // trailing space, a bare prefix and an empty name.
    register_all_commands(app_.commands());
    for (const char* name : {"Git_Push", "git_push ", "git_", ""}) {
        EXPECT_FALSE(dispatch_command(app_, call(name, Json::object()))) << name;
    }
    EXPECT_EQ(command_not_found("git_"), "Command git_ not found");
    // Unlike bind_for_test, bind is given no mode and throws for a name outside the table.
    EXPECT_THROW(app_.commands().bind("not_a_command", [](Invocation&) -> Json { return nullptr; }), std::logic_error);
    EXPECT_THROW(app_.commands().bind("deep_link_take_pending", [](Invocation&) -> Json { return nullptr; }),
                 std::logic_error);
}

}  // namespace
}  // namespace zolvet::lib

namespace zolvet::lib {
namespace {

// A call left open at exit (its body stuck where no cancellation reaches)
// is answered once as closing, and its own late answer is dropped; calls
// already answered are not answered again.
TEST_F(DispatcherTest, ExitAnswersEachOpenCallOnceAndDropsLateAnswers) {
    std::promise<void> release;
    // Both stuck calls wait on this one promise, which takes a shared future.
    auto gate = release.get_future().share();
    app_.commands().bind_for_test("stuck", Mode::Async, [gate](Invocation&) -> Json {
        gate.wait();
        return "late";
    });
    app_.commands().bind_for_test("quick", Mode::Async, [](Invocation&) -> Json { return "done"; });
    ASSERT_TRUE(dispatch_command(app_, call("quick", Json::object())));
    // Waiting here puts the finished call at index 0 and leaves only the two stuck ones open.
    ASSERT_EQ(answers_.wait_for(1).size(), 1u);
    ASSERT_TRUE(dispatch_command(app_, call("stuck", Json::object())));
    ASSERT_TRUE(dispatch_command(app_, call("stuck", Json::object(), "stuck too")));
    EXPECT_EQ(app_.open_calls().open_count(), 2u);

    // The return value is the number of calls answered now. The second run finds none left and
    // returns 0.
    EXPECT_EQ(app_.open_calls().answer_all_closing(), 2u);
    EXPECT_EQ(app_.open_calls().answer_all_closing(), 0u);
    release.set_value();
    // The gate must be open before this, or joining the pools would wait forever on the stuck
    // bodies. The fixture's destructor calls shutdown again, so a repeated call has to be
    // harmless.
    runtime_.shutdown();
    auto got = answers_.wait_for(3);  // the bodies have ended: their answers came or were dropped
    ASSERT_EQ(got.size(), 3u);
    std::map<std::string, Json> closing;
    for (std::size_t i = 1; i < got.size(); ++i) {
        EXPECT_FALSE(got[i].ok);
        closing[got[i].tag] = got[i].value;
    }
    // The text names the command and not the tag, so both entries say "stuck". A late answer that
    // got through would also have added to the three counted above.
    EXPECT_EQ(closing, (std::map<std::string, Json>{{"stuck", "stuck task failed: the program is closing"},
                                                    {"stuck too", "stuck task failed: the program is closing"}}));
    EXPECT_EQ(app_.open_calls().open_count(), 0u);
}

// The answer of a body that writes its own JSON text goes through the table too.
TEST_F(DispatcherTest, RawAnswersCloseTheirEntry) {
    app_.commands().bind_for_test("raw", Mode::Async, [](Invocation&) -> boost::asio::awaitable<RawJson> {
        co_return RawJson{"[1,2]"};
    });
    std::promise<std::string> text;
    Call c = call("raw", Json::object());
    c.reply_json_text = [&text](std::string t) { text.set_value(std::move(t)); };
    ASSERT_TRUE(dispatch_command(app_, std::move(c)));
    auto answered = text.get_future();
    // A bounded wait turns a missing answer into a failed test instead of a hang.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answered.get(), "[1,2]");
    // This is checked right after the text arrives, so the entry has to be closed before the text
    // is handed over.
    EXPECT_EQ(app_.open_calls().open_count(), 0u);
    EXPECT_EQ(app_.open_calls().answer_all_closing(), 0u);
}

}  // namespace
}  // namespace zolvet::lib
