/*
 * Checks, with hand-built values and no server, how a cloud target becomes a URL and headers, how
 * a reply becomes a value or a TargetError, and how an acknowledged id finds its local entity. A
 * reply is a status, a body and an optional string that is set when the transfer broke off, and
 * that third field can overrule the other two. Error texts are compared word for word in places,
 * so rewording a message means changing the tables here as well.
 */
#include "sync/engine/cloud_target.h"

#include <gtest/gtest.h>

#include <string>

namespace zolvet::sync {
namespace {

SyncAuth auth(std::string base = "https://api.test") { return SyncAuth{std::move(base), "dev1", "tok", "u1"}; }

// Trailing slashes of the base are dropped however many there are, while a path in it stays:
// ".../v1" gives ".../v1/sync/personal/push". Workspaces differ from the other kinds in that their
// id comes before "/sync", and it goes into the path exactly as given.
TEST(CloudEndpoints, UrlPerKind) {
    struct Case {
        CloudTarget target;
        const char* op;
        const char* url;
    };
    const Case cases[] = {
        {personal_cloud_target(auth("https://api.test///")), "pull", "https://api.test/sync/personal/pull"},
        {personal_cloud_target(auth("https://api.test/v1")), "push", "https://api.test/v1/sync/personal/push"},
        {vault_cloud_target(auth()), "meta", "https://api.test/sync/vault/meta"},
        {team_cloud_target(auth(), "t1"), "push", "https://api.test/sync/team/t1/push"},
        {workspace_cloud_target(auth("https://api.test/"), "w9", ""), "bootstrap",
         "https://api.test/workspaces/w9/sync/bootstrap"},
        {workspace_cloud_target(auth(), "a b/c", ""), "pull", "https://api.test/workspaces/a b/c/sync/pull"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(scope_endpoint_url(c.target, c.op), c.url);
    }
}

TEST(CloudEndpoints, HeadersInOrderAndVaultFormatOnlyOnVault) {
    // Joins names and values into one string, so a single comparison catches a wrong order, a
    // wrong value and an extra header alike.
    auto names = [](const CloudRequest& r) {
        std::string out;
        for (const auto& [name, value] : r.headers) out += name + "=" + value + ";";
        return out;
    };
    EXPECT_EQ(names(cloud_get(vault_cloud_target(auth()), "pull", {{"since", "5"}})),
              "Authorization=Bearer tok;X-Client-Id=dev1;Accept=application/json;X-Zolvet-Vault-Format=2;");
    for (const auto& target : {personal_cloud_target(auth()), team_cloud_target(auth(), "t"),
                               workspace_cloud_target(auth(), "w", "")}) {
        EXPECT_EQ(names(cloud_get(target, "pull")), "Authorization=Bearer tok;X-Client-Id=dev1;Accept=application/json;");
    }
    // The query goes into the URL after "?", so the transport needs nothing but the finished text.
    EXPECT_EQ(cloud_get(personal_cloud_target(auth()), "stale", {{"limit", "100"}}).url,
              "https://api.test/sync/personal/stale?limit=100");
}

TEST(CloudReply, StatusClassification) {
    struct Case {
        long status;
        const char* body;
        TargetError::Kind kind;
        const char* text;
    };
    // A 401 is a Server error only if the body holds device_revoked in double quotes, as a key or
    // as a value; the bare word or an empty body gives Auth. Of the other codes, 403, 404, 413 and
    // 422 are Rejected, while 400, 402, 409, 429, the 5xx codes and even the redirect 302 are
    // Server.
    const Case cases[] = {
        {401, R"({"error":"device_revoked"})", TargetError::Kind::Server, R"(server: 401: {"error":"device_revoked"})"},
        {401, R"({"device_revoked":1})", TargetError::Kind::Server, R"(server: 401: {"device_revoked":1})"},
        {401, "device_revoked", TargetError::Kind::Auth, "auth_error"},
        {401, "", TargetError::Kind::Auth, "auth_error"},
        {403, "no", TargetError::Kind::Rejected, "server: 403 Forbidden: no"},
        {404, "", TargetError::Kind::Rejected, "server: 404 Not Found: "},
        {413, "big", TargetError::Kind::Rejected, "server: 413 Payload Too Large: big"},
        {422, "bad", TargetError::Kind::Rejected, "server: 422 Unprocessable Entity: bad"},
        {400, "x", TargetError::Kind::Server, "server: 400 Bad Request: x"},
        {402, "", TargetError::Kind::Server, "server: 402 Payment Required: "},
        {409, "", TargetError::Kind::Server, "server: 409 Conflict: "},
        {429, "", TargetError::Kind::Server, "server: 429 Too Many Requests: "},
        {500, "", TargetError::Kind::Server, "server: 500 Internal Server Error: "},
        {503, "", TargetError::Kind::Server, "server: 503 Service Unavailable: "},
        {302, "", TargetError::Kind::Server, "server: 302 Found: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        try {
            check_cloud_status(CloudResponse{c.status, c.body, std::nullopt});
            // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const TargetError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.text(), c.text);
            // The numeric status is compared for Rejected alone; Server errors show the code in
            // the text checked above.
            if (c.kind == TargetError::Kind::Rejected) {
                EXPECT_EQ(e.status(), c.status);
            }
        }
    }
}

TEST(CloudReply, ErrorBodyIsCutAfter300CharactersNeverInsideOne) {
    std::string body;
    for (int i = 0; i < 1000; ++i) body += "\xC3\xA9";  // é
    try {
        // Each character takes two bytes, so the 300 that are kept make 600 of the 2000 bytes.
        // Counting bytes instead would keep only 150 characters.
        check_cloud_status(CloudResponse{500, body, std::nullopt});
        FAIL();
    } catch (const TargetError& e) {
        EXPECT_EQ(e.detail(), "500 Internal Server Error: " + body.substr(0, 600));
    }
    // A body that is not UTF-8, or one that broke off, counts as empty.
    EXPECT_EQ(first_characters("ok\xFF", 300), "");
    try {
        // This body alone would mean a revoked device and a Server error. The third field marks
        // the transfer as broken off, so the body counts as empty and the 401 falls back to Auth.
        check_cloud_status(CloudResponse{401, R"("device_revoked")", std::string("timed out")});
        FAIL();
    } catch (const TargetError& e) {
        EXPECT_EQ(e.kind(), TargetError::Kind::Auth);
    }
}

TEST(CloudReply, BadOrBrokenTwoHundredBodyIsServerError) {
    // An empty body, JSON that ends too early, and a complete document whose transfer still
    // failed. The last one would decode well, so it shows that the transfer error is looked at as
    // well as the text.
    const CloudResponse bad[] = {{200, "", std::nullopt},
                                 {200, "{", std::nullopt},
                                 {200, R"({"results":[]})", std::string("Operation timed out")}};
    for (const auto& response : bad) {
        try {
            read_cloud_reply(response, &decode_push_response);
            ADD_FAILURE() << response.body;
        } catch (const TargetError& e) {
            EXPECT_EQ(e.kind(), TargetError::Kind::Server);
            // rfind from position 0 can match only at the start, which makes this a prefix test;
            // the rest of the message may differ from case to case.
            EXPECT_EQ(e.text().rfind("server: bad response body: ", 0), 0u) << e.text();
        }
    }
    // Success is not limited to 200: a 204 passes too, and its body is decoded as usual.
    EXPECT_EQ(read_cloud_reply(CloudResponse{204, R"({"a":1})", std::nullopt}, &decode_json_document)["a"], 1);
}

TEST(CloudReply, TextAndDebugForms) {
    EXPECT_EQ(TargetError::offline("no route").text(), "offline: no route");
    EXPECT_EQ(TargetError::offline("no route").debug_string(), R"(Offline("no route"))");
    EXPECT_EQ(TargetError::auth().debug_string(), "Auth");
    EXPECT_EQ(TargetError::rejected(413, "m").debug_string(), R"(Rejected { status: 413, message: "m" })");
}

TEST(CloudAck, CloudWorkspaceUidMapsBackToTheLocalWorkspace) {
    OutboxEntry ws;
    ws.entity_type = "workspaces";
    ws.entity_id = "local-ws";
    OutboxEntry col;
    col.entity_type = "collections";
    col.entity_id = "c1";
    auto with_uid = workspace_cloud_target(auth(), "w", "uid-1");
    // The collection stands first on purpose: the row is chosen by its entity type, not by its
    // place in the batch.
    EXPECT_EQ(local_entity_id_for_ack(with_uid, "uid-1", {col, ws}), "local-ws");
    EXPECT_EQ(local_entity_id_for_ack(with_uid, "c1", {col, ws}), "c1");
    // With no workspace row in the batch there is nothing to map to, so the acknowledged id comes
    // back unchanged.
    EXPECT_EQ(local_entity_id_for_ack(with_uid, "uid-1", {col}), "uid-1");
    EXPECT_EQ(local_entity_id_for_ack(with_uid, "uid-1", {}), "uid-1");
    auto without_uid = workspace_cloud_target(auth(), "w", "");
    EXPECT_EQ(local_entity_id_for_ack(without_uid, "", {ws}), "local-ws");
}

}  // namespace
}  // namespace zolvet::sync
