// Team vault items fetched from the fake cloud service on 127.0.0.1.
#include "vault/team/team_fetch.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>

#include "core/emitter.h"
#include "core/error.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "net/http/transfer_loop.h"
#include "support/shared_fake_cloud.h"
#include "sync/engine/engine.h"

namespace zolvet::vault_team {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Must stay in step with the defaults of fetch(): fault() registers every fault on this path, and
// a plain fetch() has to ask for exactly this item.
constexpr std::string_view kItemPath = "/teams/t1/vault/items/i1";

// Each test gets a fresh fixture object, and with it a new runtime and app. The static helpers
// reach cloud_ without an object, so the fake outlives single tests and SetUp has to clear what an
// earlier one left there.
class TeamFetch : public test::SharedFakeCloudSuite<> {
protected:
    // The engine state has to be registered before sign_in, which looks it up and writes the
    // identity into it.
    void SetUp() override {
        set_team_vault_time_limit_for_test(20s);
        app_.states().manage(std::make_shared<http::TransferLoop>());
        sync::register_engine_state(app_);
        sign_in(cloud_->base_url());
        // A fault left over from a failed test would answer the next test's fetch, and old log
        // entries would spoil the checks that count requests.
        cloud_->control("DELETE", "faults");
        cloud_->control("DELETE", "requests");
        set_item("t1", "i1", R"({"item_type":"sftp","data":{"host":"h.test","username":"deploy","password":"pw1"}})");
    }
    // The limit is not held by the fixture, so a short one set by a test would carry over into the
    // tests after it.
    void TearDown() override { set_team_vault_time_limit_for_test(20s); }

    // Replaces the whole identity and passes the base on untouched, so tests can hand in trailing
    // slashes, odd schemes or no scheme. The token turns up in the Authorization header and "dev1"
    // in X-Client-Id.
    void sign_in(const std::string& base, const std::string& token = "tok") {
        app_.state<sync::EngineState>()->auth.set(sync::SyncAuth{base, "dev1", token, "u1"});
    }
    void sign_out() { app_.state<sync::EngineState>()->auth.set(std::nullopt); }
    // The value is spliced in as raw JSON, not as a quoted string, so it must be valid JSON
    // itself. The ids are not escaped.
    static void set_item(const std::string& team, const std::string& item, const std::string& value) {
        cloud_->control("POST", "team_items",
                        R"({"team":")" + team + R"(","item":")" + item + R"(","value":)" + value + "}");
    }
    // The spec is one or more JSON members without the outer braces: "status":302 gives
    // {"method":"GET","path":"...","status":302}. Text inside a body member needs JSON escapes
    // even in a raw string literal.
    static void fault(const std::string& spec) {
        cloud_->control("POST", "faults", R"({"method":"GET","path":")" + std::string(kItemPath) + "\"," + spec + "}");
    }
    Json logged() const { return Json::parse(cloud_->control("GET", "requests")); }

    // Runs the coroutine on the worker executor and blocks the test thread until it ends. get()
    // rethrows what the coroutine threw, which is how the tests can catch Error.
    template <class T>
    T run(asio::awaitable<T> work) {
        return asio::co_spawn(runtime_.worker_executor(), std::move(work), asio::use_future).get();
    }
    Json fetch(std::string team = "t1", std::string item = "i1") {
        return run(fetch_team_vault_item(app_, std::move(team), std::move(item)));
    }
    // The error text of fetching t1/i1, or "<ok>".
    std::string fetch_error() {
        try {
            // Only Error becomes text here. Any other exception leaves the helper and fails the
            // test.
            fetch();
        } catch (const Error& e) {
            return e.text();
        }
        return "<ok>";
    }

    // app_ is built from the two members above it, so they must be declared first. Destruction
    // runs the other way round and takes app_ down before them.
    Runtime runtime_;
    NullEmitter emitter_;
    lib::App app_{runtime_, emitter_, lib::AppPaths{}};
};

TEST_F(TeamFetch, ItemComesBackWithTheHeadersInOrder) {
    sign_in(cloud_->base_url() + "///");
    Json item = fetch();
    EXPECT_EQ(item["data"]["host"], "h.test");
    Json log = logged();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["path"], kItemPath);  // one "/" before "teams" however many the base ends with
    EXPECT_EQ(log[0]["body"], "");
    // Keeps just the three headers under test, in the order they arrived, so others added by the
    // HTTP client don't matter. Comparing whole vectors also catches a header sent twice.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& header : log[0]["headers"]) {
        std::string name = header[0];
        EXPECT_NE(name, "Cookie");
        if (name == "Authorization" || name == "X-Client-Id" || name == "Accept") ours.emplace_back(name, header[1]);
    }
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Authorization", "Bearer tok"}, {"X-Client-Id", "dev1"}, {"Accept", "application/json"}};
    EXPECT_EQ(ours, expected);
}

TEST_F(TeamFetch, SignedOutSendsNothing) {
    sign_out();
    EXPECT_EQ(fetch_error(), "team vault: not signed in");
    // No engine state at all counts as signed out.
    lib::App bare{runtime_, emitter_, lib::AppPaths{}};
    // The transfer loop is present, so the missing engine state is the one difference from a
    // working app.
    bare.states().manage(std::make_shared<http::TransferLoop>());
    try {
        run(fetch_team_vault_item(bare, "t1", "i1"));
        // Reached only if nothing was thrown. Without it, a fetch that succeeded would pass the
        // test unnoticed.
        ADD_FAILURE() << "fetched without an engine state";
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "team vault: not signed in");
    }
    // Covers both attempts above, as the log was last cleared in SetUp.
    EXPECT_TRUE(logged().empty());
}

// Both fetches use the same app_, so an identity remembered from the first one would make the
// second fail with the expired text again.
TEST_F(TeamFetch, IdentityIsReadAfreshForEveryFetch) {
    sign_in(cloud_->base_url(), "stale");
    EXPECT_EQ(fetch_error(), "team vault: your session has expired \u2014 sign in again");
    sign_in(cloud_->base_url(), "tok");
    EXPECT_EQ(fetch()["data"]["username"], "deploy");
}

TEST_F(TeamFetch, StatusesOutsideSuccessAnswerTheirTexts) {
    // Longer than the 200 characters an error text quotes, so the cut shows.
    const std::string long_body(300, 'e');
    struct Case {
        std::string fault;
        std::string expected;
    };
    // 401, 403, 404 and 429 have fixed texts that ignore the body, as the 404 row with its own
    // detail shows. Other statuses give the number and the start of the body, or the number alone
    // when the body is empty or blank.
    const Case cases[] = {
        {R"("status":401,"body":"{}")", "team vault: your session has expired \u2014 sign in again"},
        {R"("status":403,"body":"")", "team vault: you do not have permission to use this credential"},
        {R"("status":404,"body":"{\"detail\":\"gone for good\"}")",
         "team vault: this credential is not available to you"},
        {R"("status":429,"body":"slow down")", "team vault: too many requests \u2014 try again in a moment"},
        {R"("status":500,"body":")" + long_body + "\"", "team vault request failed (500): " + long_body.substr(0, 200)},
        {R"("status":500,"body":"   \n ")", "team vault request failed (500)"},
        {R"("status":418,"body":"")", "team vault request failed (418)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        fault(c.fault);
        EXPECT_EQ(fetch_error(), c.expected);
    }
    // The service's own answer for an item the team does not hold.
    try {
        fetch("t1", "nope");
        ADD_FAILURE() << "fetched an item the team does not hold";
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "team vault: this credential is not available to you");
    }
}

// The target lies on the same host, so following it would leave a second log entry. The 302 is
// instead reported like any other status without a fixed text.
TEST_F(TeamFetch, RedirectIsNotFollowed) {
    fault(R"("status":302,"body":"","headers":{"Location":"/teams/t1/vault/items/i2"})");
    EXPECT_EQ(fetch_error(), "team vault request failed (302)");
    Json log = logged();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], kItemPath);
}

TEST_F(TeamFetch, SuccessBodyThatIsNoJsonIsUnreadable) {
    // Cut short inside a password: the text names the fault, never the secret.
    for (std::string body : {R"(<html>maintenance</html>)", R"({\"password\":\"hunter2)", ""}) {
        SCOPED_TRACE(body);
        fault(R"("status":200,"body":")" + body + "\"");
        std::string error = fetch_error();
        // rfind with position 0 compares at the start only, so this is a prefix check. What
        // follows the prefix is left open.
        EXPECT_EQ(error.rfind("team vault sent an unreadable response: ", 0), 0u) << error;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
    // A reply past any item's size is refused, not collected.
    fault(R"("status":200,"body":")" + std::string((1 << 20) + 1, 'x') + "\"");
    // The body is 1,048,577 bytes, one past the limit. It is no JSON either, so the exact text
    // proves that the size ended the fetch and not the parser.
    EXPECT_EQ(fetch_error(), "team vault sent an unreadable response: reply over 1 MiB");
    // Any JSON value is an item: the callers judge it.
    fault(R"("status":200,"body":"[1,\"two\"]")");
    EXPECT_EQ(fetch(), Json::parse(R"([1,"two"])"));
}

TEST_F(TeamFetch, StalledServiceCostsOnlyTheTimeLimit) {
    // A tenth of the delays below, so the limit ends the fetch long before the fake would go on.
    set_team_vault_time_limit_for_test(300ms);
    fault(R"("delay_ms":3000)");  // no answer head before the limit
    std::string error = fetch_error();
    EXPECT_EQ(error.rfind("team vault unreachable: ", 0), 0u) << error;
    fault(R"("stall_ms":3000)");  // a head, half a body, then silence
    // The prefix differs from the first case because the answer head did arrive: the service was
    // reached, but its reply never became whole.
    error = fetch_error();
    EXPECT_EQ(error.rfind("team vault sent an unreadable response: ", 0), 0u) << error;
}

TEST_F(TeamFetch, TokenGoesOnlyToHttpsOrLoopback) {
    const std::string port = std::to_string(cloud_->port());
    // 0.0.0.0 reaches the fake, yet it is no loopback name.
    for (const std::string& base : {"http://0.0.0.0:" + port, std::string("http://example.invalid"),
                                     std::string("http://127.0.0.1.example.invalid"), "ftp://127.0.0.1:" + port}) {
        SCOPED_TRACE(base);
        sign_in(base);
        EXPECT_EQ(fetch_error(), "team vault unreachable: insecure base URL");
    }
    sign_in("127.0.0.1:" + port);  // curl alone would guess http://
    EXPECT_EQ(fetch_error().rfind("team vault unreachable: builder error", 0), 0u);
    sign_in("http://localhost:" + port);
    EXPECT_EQ(fetch()["data"]["host"], "h.test");
    ASSERT_EQ(logged().size(), 1u);

    asio::io_context io;
    // Port 0 lets the system pick a free port. Closing the acceptor leaves nobody listening there,
    // and the port must be read first because a closed acceptor has no endpoint.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto closed_port = probe.local_endpoint().port();
    probe.close();
    sign_in("http://127.0.0.1:" + std::to_string(closed_port));
    EXPECT_EQ(fetch_error().rfind("team vault unreachable: ", 0), 0u);

    // A token that would split the header is refused before anything is sent, and not echoed.
    sign_in(cloud_->base_url(), "tok\r\nX-Evil: 1");
    std::string error = fetch_error();
    EXPECT_EQ(error.rfind("team vault unreachable: ", 0), 0u) << error;
    EXPECT_EQ(error.find("Evil"), std::string::npos) << error;
    // Still the localhost entry alone: neither the closed port nor the split token added one.
    EXPECT_EQ(logged().size(), 1u);
}

class TeamRef : public TeamFetch {
protected:
    // Three outcomes: nullopt for an id that is no team reference, credentials for a usable item,
    // and a thrown Error for a team reference that fails.
    std::optional<TeamSshCredentials> resolve(std::string id) { return run(resolve_team_vault_ref(app_, std::move(id))); }
    std::string resolve_error(std::string id) {
        try {
            // The result is dropped, so nullopt also reads as "<ok>". An expected error text
            // therefore proves that the call threw.
            resolve(std::move(id));
        } catch (const Error& e) {
            return e.text();
        }
        return "<ok>";
    }
};

TEST_F(TeamRef, OtherIdsAreNoTeamReference) {
    // The prefix is case-sensitive and needs its colon, so "Team:t1:i1" and "team" are left to
    // other kinds of id instead of failing.
    for (std::string id : {"Team:t1:i1", "team", "", "abc", "vault-item-7"}) {
        EXPECT_EQ(resolve(id), std::nullopt) << id;
    }
    EXPECT_TRUE(logged().empty());
}

TEST_F(TeamRef, MalformedReferencesAskNothing) {
    // Each id has the "team:" prefix, so a bad rest is an error and not nullopt. The 65-character
    // team id is one over the longest allowed.
    for (std::string id : {std::string("team:"), std::string("team:t1"), std::string("team:t1:"),
                           std::string("team:t1:i1:x"), "team:" + std::string(65, 't') + ":i1",
                           std::string("team:t 1:i1")}) {
        EXPECT_EQ(resolve_error(id), "team vault: malformed item id") << id;
    }
    EXPECT_TRUE(logged().empty());
}

TEST_F(TeamRef, ItemBecomesSshCredentials) {
    std::optional<TeamSshCredentials> got = resolve("team:t1:i1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->host, "h.test");
    EXPECT_EQ(got->port, 22);  // the body names no port
    EXPECT_EQ(got->username, "deploy");
    EXPECT_EQ(got->password, "pw1");
    EXPECT_EQ(got->private_key, std::nullopt);

    // Here data is a string holding JSON and the port is a string as well; both must come out as
    // if written plainly.
    set_item("t-2", "key_9", R"({"item_type":"sftp","data":"{\"host\":\"k.test\",\"port\":\"2222\",)"
                             R"(\"privateKey\":\"PEM\"}"})");
    got = resolve("team:t-2:key_9");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->host, "k.test");
    EXPECT_EQ(got->port, 2222);
    EXPECT_EQ(got->private_key, "PEM");
}

TEST_F(TeamRef, UnusableItemsAndFailedFetchesAnswerTheirTexts) {
    // The type and host are fine, so the protocol alone causes the refusal.
    set_item("t1", "ftp", R"({"item_type":"sftp","data":{"protocol":"ftp","host":"f.test"}})");
    set_item("t1", "note", R"({"item_type":"note","data":{}})");
    // Has no item_type, yet the error is about the host: a missing type is accepted.
    set_item("t1", "nohost", R"({"data":{"port":22}})");
    EXPECT_EQ(resolve_error("team:t1:ftp"), "not an SSH-capable connection (protocol is FTP/FTPS)");
    EXPECT_EQ(resolve_error("team:t1:note"), "not an SFTP connection");
    EXPECT_EQ(resolve_error("team:t1:nohost"), "connection has no host");
    EXPECT_EQ(resolve_error("team:t1:missing"), "team vault: this credential is not available to you");
    // Comes last, since the cases above need an identity to get as far as the item.
    sign_out();
    EXPECT_EQ(resolve_error("team:t1:i1"), "team vault: not signed in");
}

}  // namespace
}  // namespace zolvet::vault_team
