// The target of one cloud call (whose credentials, which scope, which HTTP
// client), the endpoint URLs and headers of the sync operations, and the
// classification of every reply into a decoded record or a TargetError.
// Nothing here keeps state between calls or takes a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/json.h"
#include "sync/engine/push_budget.h"
#include "sync/engine/sync_auth.h"
#include "sync/engine/wire_records.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::sync {

// The failure of one cloud call. text() is the form callers show:
// "offline: <detail>", "auth_error", "server: <detail>" or, for Rejected,
// "server: <message>".
class TargetError : public Error {
public:
    enum class Kind { Offline, Auth, Server, Rejected };

    static TargetError offline(std::string detail);
    static TargetError auth();
    static TargetError server(std::string detail);
    static TargetError rejected(std::uint16_t status, std::string message);

    Kind kind() const { return kind_; }
    // The detail of Offline and Server, the message of Rejected; empty for Auth.
    const std::string& detail() const { return detail_; }
    std::uint16_t status() const { return status_; }  // Rejected only
    // The variant and its fields, for logs and test failures.
    std::string debug_string() const;

private:
    TargetError(Kind kind, std::string text, std::string detail, std::uint16_t status)
        : Error(std::move(text)), kind_(kind), detail_(std::move(detail)), status_(status) {}
    Kind kind_;
    std::string detail_;
    std::uint16_t status_ = 0;
};

// The HTTP client settings of one target. Every exchange runs as a transfer
// of its own on the shared transfer loop, so a cloud that is slow to answer
// holds no thread, and no connection is shared between targets.
class CloudClient {
public:
    struct Settings {
        std::chrono::milliseconds connect_timeout{10'000};
        std::chrono::seconds keep_alive{30};
        std::chrono::milliseconds total_timeout{120'000};  // connect, send, head and body
    };

    explicit CloudClient(Settings settings) : settings_(settings) {}
    CloudClient(const CloudClient&) = delete;
    CloudClient& operator=(const CloudClient&) = delete;

    const Settings& settings() const { return settings_; }
    // A shorter limit for tests of a stalled body.
    void set_total_timeout_for_test(std::chrono::milliseconds limit) { settings_.total_timeout = limit; }

private:
    Settings settings_;
};

std::shared_ptr<CloudClient> build_cloud_client();

enum class CloudKind { Workspace, Team, Personal, Vault };

struct CloudTarget {
    SyncAuth auth;                     // a copy, taken for this call or cycle
    std::string server_scope_id;       // workspace: serverWorkspaceId; team: team id; else empty
    std::string cloud_workspace_uid;   // workspace scopes in the task loop; else empty
    std::shared_ptr<CloudClient> client;
    bool personal = false;
    bool team = false;
    bool vault = false;  // no flag: a workspace target
    // The account ("_local" for the signed-out data) whose database the
    // call's results belong in, when the caller bound it: database steps
    // then refuse to run once another account's database is open.
    std::optional<std::string> db_account;

    // Personal first, then vault, then team, else workspace.
    CloudKind kind() const;
};

CloudTarget workspace_cloud_target(SyncAuth auth, std::string server_workspace_id, std::string cloud_workspace_uid);
CloudTarget team_cloud_target(SyncAuth auth, std::string team_id);
CloudTarget personal_cloud_target(SyncAuth auth);
CloudTarget vault_cloud_target(SyncAuth auth);

// The URL of `op` ("push", "stale", "pull", "bootstrap", "meta"): the base
// URL without any trailing "/", then the kind's path; ids go in as they are.
std::string scope_endpoint_url(const CloudTarget& target, std::string_view op);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct CloudRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;  // sent as application/json
};

// Authorization, X-Client-Id, Accept, and for a vault target the vault
// format header, in this order, added to the request.
CloudRequest cloud_request_headers(const CloudTarget& target, CloudRequest request);

// A request for `op` with its URL, query pairs and headers.
CloudRequest cloud_get(const CloudTarget& target, std::string_view op,
                       const std::vector<std::pair<std::string, std::string>>& query = {});
CloudRequest cloud_post_json(const CloudTarget& target, std::string_view op, const Json& body);

// The wire op of one outbox row for this target (see wire_op).
Json cloud_push_op(const CloudTarget& target, const OutboxEntry& row);
// The same, moving the row's fields into the op instead of copying them:
// `row.fields` is null afterwards. For a batch whose fields are not read
// again once its ops are built.
Json cloud_push_op_taking_fields(const CloudTarget& target, OutboxEntry& row);

// The local entity id an acknowledgement applies to: the acked id equal to
// the target's cloud workspace uid maps to the batch's first "workspaces"
// row; any other id is its own.
std::string local_entity_id_for_ack(const CloudTarget& target, std::string_view acked_entity_id,
                                    const std::vector<OutboxEntry>& batch);

// What came back from one exchange whose head arrived.
struct CloudResponse {
    long status = 0;
    std::string body;
    // Set when the body could not be read to its end (time limit, broken
    // connection, bad compression): the body is then unusable.
    std::optional<std::string> body_failure;
};

// A 401 body holding the JSON string "device_revoked": Server with
// "401: " and the body's first 300 characters; otherwise Auth.
TargetError classify_unauthorized(std::string_view body);

// The first `limit` Unicode scalar values of valid UTF-8; the empty text
// for bytes that are not UTF-8 (an unreadable body counts as empty).
std::string first_characters(std::string_view body, std::size_t limit);

// The text with every byte that is not part of well-formed UTF-8 written
// as "\xHH": decoding errors quote what they read, and a reply's bytes must
// not make the error itself unwritable as JSON.
std::string readable_text(std::string_view text);

// Throws the TargetError of a status outside 200..299.
void check_cloud_status(const CloudResponse& response);

// The 2xx body decoded by `decode`; a failure to read or decode it is Server
// "bad response body: ...". Throws TargetError.
template <class Decode>
auto read_cloud_reply(const CloudResponse& response, Decode decode) -> decltype(decode(std::string_view())) {
    check_cloud_status(response);
    if (response.body_failure) throw TargetError::server("bad response body: " + *response.body_failure);
    try {
        return decode(std::string_view(response.body));
    } catch (const WireDecodeError& e) {
        throw TargetError::server("bad response body: " + readable_text(e.what()));
    }
}

// Sends one exchange with the target's client and answers once the body has
// been read. A request that cannot be sent (or gets no answer head) throws
// TargetError Offline. The token only goes to an https base URL or to plain
// http on a loopback address. Abandoned (and throws) when the awaiting
// coroutine is cancelled.
boost::asio::awaitable<CloudResponse> send_cloud_request(lib::App& app, const CloudTarget& target,
                                                         CloudRequest request);

// The scope's "meta" document. Throws TargetError.
boost::asio::awaitable<Json> fetch_scope_meta(lib::App& app, const CloudTarget& target);

}  // namespace zolvet::sync
