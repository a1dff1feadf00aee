// The cloud transport against the fake cloud service on 127.0.0.1.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/emitter.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "net/http/transfer_loop.h"
#include "support/shared_fake_cloud.h"
#include "sync/engine/cloud_target.h"
#include "sync/engine/engine.h"

namespace zolvet::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs real exchanges from a Runtime worker while the test thread blocks on the result. SetUp
// clears the fake's faults and its request log, so the log counts in a test cover that test's own
// requests only.
class CloudTransport : public test::SharedFakeCloudSuite<> {
protected:
    void SetUp() override {
        app_.states().manage(std::make_shared<http::TransferLoop>());
        cloud_->control("DELETE", "faults");
        cloud_->control("DELETE", "requests");
    }

    // An empty base stands for the fake's own address; tests pass another one to reach a different
    // host or none.
    SyncAuth auth(std::string base = "") const {
        return SyncAuth{base.empty() ? cloud_->base_url() : base, "dev1", "tok", "u1"};
    }
    // get() blocks the calling thread and rethrows what the coroutine threw, which is how a
    // TargetError gets from the worker to the test. Call it from the test thread, not from a
    // worker.
    CloudResponse send(const CloudTarget& target, CloudRequest request) {
        return asio::co_spawn(runtime_.worker_executor(), send_cloud_request(app_, target, std::move(request)),
                              asio::use_future)
            .get();
    }
    // The TargetError of sending, or a failure when it succeeds.
    TargetError send_error(const CloudTarget& target, CloudRequest request) {
        try {
            // Sending and reading share one try block, so it makes no difference whether the error
            // comes from the connection or from judging the status and body.
            CloudResponse response = send(target, std::move(request));
            read_cloud_reply(response, &decode_json_document);
        } catch (const TargetError& e) {
            return e;
        }
        ADD_FAILURE() << "no error";
        // Reached only after the failure above is recorded; it merely gives the caller a value to
        // go on with.
        return TargetError::auth();
    }
    Json logged() const { return Json::parse(cloud_->control("GET", "requests")); }

    // app_ is built from the runtime and the emitter, so both must be declared before it;
    // destruction in reverse order then removes app_ first.
    Runtime runtime_;
    NullEmitter emitter_;
    lib::App app_{runtime_, emitter_, lib::AppPaths{}};
};

OutboxEntry schema_row() {
    OutboxEntry row;
    row.seq = 1;
    row.workspace_id = "vault:u1";
    row.entity_type = "schema_items";
    row.entity_id = "s1";
    row.op = "upsert";
    row.fields = Json::parse(R"({"set":{"name":"n"},"unset":[]})");
    row.created_at = 10;
    return row;
}

TEST_F(CloudTransport, PushIsAcceptedAndHeadersAreExactlyOurs) {
    for (const auto& target : {vault_cloud_target(auth()), personal_cloud_target(auth())}) {
        Json ops = Json::array({cloud_push_op(target, schema_row())});
        CloudResponse response = send(target, cloud_post_json(target, "push", push_body("dev1", ops)));
        PushResponse reply = read_cloud_reply(response, &decode_push_response);
        ASSERT_EQ(reply.results.size(), 1u);
        EXPECT_EQ(reply.results[0].status, "ok");
        EXPECT_EQ(reply.results[0].version, 1);
    }
    Json log = logged();
    // One entry per push: a silent retry or an additional request would raise the count.
    ASSERT_EQ(log.size(), 2u);
    for (const auto& entry : log) {
        bool vault = entry["path"] == "/sync/vault/push";
        std::vector<std::string> names;
        for (const auto& header : entry["headers"]) names.push_back(header[0].get<std::string>());
        auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
        EXPECT_FALSE(has("User-Agent"));
        // Comparing two booleans checks both directions at once: the header must be present on the
        // vault push and absent on the personal one.
        EXPECT_EQ(has("X-Zolvet-Vault-Format"), vault);
        EXPECT_TRUE(has("Authorization") && has("X-Client-Id") && has("Accept"));
    }
}

TEST_F(CloudTransport, CompressedRepliesAreDecoded) {
    // Gives the vault a known meta value, so that an epoch of 3 in the decoded reply proves the
    // body survived each compression.
    cloud_->control("POST", "scope", R"({"kind":"vault","id":"u1","meta":{"epoch":3}})");
    for (const char* how : {"gzip", "br", "deflate"}) {
        SCOPED_TRACE(how);
        cloud_->control("POST", "faults", std::string(R"({"method":"GET","path":"/sync/vault/meta","compress":")") +
                                              how + "\"}");
        Json meta = asio::co_spawn(runtime_.worker_executor(), fetch_scope_meta(app_, vault_cloud_target(auth())),
                                   asio::use_future)
                        .get();
        EXPECT_EQ(meta["epoch"], 3);
    }
}

TEST_F(CloudTransport, RefusalsAndRevokedDevice) {
    auto target = personal_cloud_target(auth());
    cloud_->control("POST", "faults", R"({"method":"GET","path":"/sync/personal/pull","status":413,"body":"too big"})");
    TargetError refused = send_error(target, cloud_get(target, "pull", {{"since", "0"}}));
    EXPECT_EQ(refused.kind(), TargetError::Kind::Rejected);
    EXPECT_EQ(refused.text(), "server: 413 Payload Too Large: too big");

    // Redirects are never followed: the token stays with the cloud service.
    cloud_->control("POST", "faults", R"({"method":"GET","path":"/sync/personal/pull","status":302,"body":"",)"
                                      R"("headers":{"Location":"/sync/personal/meta"}})");
    TargetError redirected = send_error(target, cloud_get(target, "pull", {{"since", "0"}}));
    EXPECT_EQ(redirected.text(), "server: 302 Found: ");
    // The 413 and the 302 account for one request each. Following the Location header would have
    // logged a third, for /sync/personal/meta.
    EXPECT_EQ(logged().size(), 2u);

    cloud_->control("POST", "revoke", R"({"token":"tok"})");
    TargetError revoked = send_error(target, cloud_get(target, "pull", {{"since", "0"}}));
    // Registers the token again, because SetUp resets faults and requests but not tokens. It comes
    // before the check on the revoked reply.
    cloud_->control("POST", "tokens", R"({"token":"tok","user_id":"u1"})");
    // The space after the colon is the service's own: the body is quoted as received, not parsed
    // and written anew.
    EXPECT_EQ(revoked.text(), R"(server: 401: {"error": "device_revoked"})");
}

TEST_F(CloudTransport, TwoHundredBodyThatStallsOrBreaksOffIsABadBody) {
    // Each fragment is spliced into the fault's JSON below. The stall of 3000 ms is ten times the
    // 300 ms total timeout, so the client gives up long before the body would be complete.
    for (const char* fault : {R"("stall_ms":3000)", R"("cut_off":true)"}) {
        SCOPED_TRACE(fault);
        cloud_->control("POST", "faults",
                        std::string(R"({"method":"GET","path":"/sync/personal/meta",)") + fault + "}");
        auto target = personal_cloud_target(auth());
        target.client->set_total_timeout_for_test(300ms);
        TargetError error = send_error(target, cloud_get(target, "meta"));
        // The status 200 had already arrived, so a timeout here is a Server error with a bad body,
        // not Offline.
        EXPECT_EQ(error.kind(), TargetError::Kind::Server);
        EXPECT_EQ(error.text().rfind("server: bad response body: ", 0), 0u) << error.text();
    }
}

TEST_F(CloudTransport, UnreachableAndInsecureTargetsAreOffline) {
    asio::io_context io;
    // Port 0 lets the system pick a free port. Closing the acceptor leaves a port number where
    // nobody listens, so connecting to it fails.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto closed_port = probe.local_endpoint().port();
    probe.close();
    auto closed = personal_cloud_target(auth("http://127.0.0.1:" + std::to_string(closed_port)));
    TargetError offline = send_error(closed, cloud_get(closed, "meta"));
    EXPECT_EQ(offline.kind(), TargetError::Kind::Offline);
    EXPECT_EQ(offline.text().rfind("offline: ", 0), 0u);

    // curl alone would guess http:// for a text without a scheme.
    for (const char* bad : {"not a url", "127.0.0.1:9", "evil.test"}) {
        auto not_a_url = personal_cloud_target(auth(bad));
        TargetError error = send_error(not_a_url, cloud_get(not_a_url, "meta"));
        EXPECT_EQ(error.kind(), TargetError::Kind::Offline) << bad;
        EXPECT_EQ(error.text().rfind("offline: builder error: ", 0), 0u) << error.text();
    }

    // 0.0.0.0 would reach the fake, yet it is no loopback name: the token stays home.
    std::string reachable = "http://0.0.0.0:" + std::to_string(cloud_->port());
    for (const std::string& base : {reachable, std::string("http://example.invalid"),
                                     std::string("http://127.0.0.1.example.invalid"), std::string("ftp://127.0.0.1")}) {
        auto insecure = personal_cloud_target(auth(base));
        EXPECT_EQ(send_error(insecure, cloud_get(insecure, "meta")).text(), "offline: insecure base URL");
    }
    EXPECT_TRUE(logged().empty());

    // The line break in the token would start a header of its own if it were sent. The request
    // must fail before that, and the error text must not repeat the token.
    auto bad_token = personal_cloud_target(SyncAuth{cloud_->base_url(), "dev1", "tok\r\nX-Evil: 1", "u1"});
    TargetError refused = send_error(bad_token, cloud_get(bad_token, "meta"));
    EXPECT_EQ(refused.kind(), TargetError::Kind::Offline);
    EXPECT_EQ(refused.text().find("tok"), std::string::npos);
    EXPECT_TRUE(logged().empty());
}

TEST_F(CloudTransport, StoppingTheTaskAbandonsTheExchange) {
    // The reply is due only after 60 s, far beyond the 10 s limits below, so a task that ends in
    // time was ended by abort() and not by an answer.
    cloud_->control("POST", "faults", R"({"method":"GET","path":"/sync/personal/meta","delay_ms":60000})");
    auto target = personal_cloud_target(auth());
    // The captures live in the lambda object, not in the coroutine's frame, so body has to outlive
    // the task it starts.
    auto body = [this, target]() -> asio::awaitable<void> {
        co_await send_cloud_request(app_, target, cloud_get(target, "meta"));
    };
    ScopeTaskHandle handle = ScopeTaskHandle::spawn(runtime_, body());
    // Waits until the fake has logged the request, so that abort() hits an exchange under way and
    // not a task that has yet to send.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (logged().empty()) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    handle.abort();
    auto joined = asio::co_spawn(runtime_.worker_executor(), handle.join(), asio::use_future);
    EXPECT_EQ(joined.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace zolvet::sync
