#include "sync/engine/bootstrap.h"

#include <array>
#include <limits>

#include "core/clock.h"
#include "core/error.h"
#include "core/runtime.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "sync/db/sync_db.h"
#include "sync/engine/cloud_target.h"
#include "sync/engine/engine.h"
#include "sync/engine/pull_cursor.h"
#include "sync/engine/remote.h"
#include "sync/engine/scope_task.h"
#include "sync/engine/wire_records.h"
#include "sync/workspace/snapshot.h"

namespace zolvet::sync {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::string_view, 6> kBootstrapLists = {
    "collections", "requests", "environments", "variable_scopes", "schema_nodes", "extension_documents"};

std::string member_text(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(std::string(key));
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

asio::awaitable<Json> sync_bootstrap_cloud(lib::Invocation& in) {
    auto workspace_id = in.arg<std::string>("workspaceId");
    auto server_workspace_id = in.arg<std::string>("serverWorkspaceId");
    auto mode = in.opt<std::string>("mode");
    lib::App& app = in.app();

    // A vault scope is never filled from a workspace copy: refused before
    // anything is fetched or written.
    if (std::string_view(workspace_id).substr(0, 6) == "vault:") {
        throw Error("a 'vault:' scope belongs to sync_register_vault");
    }
    auto engine = app.state<EngineState>();
    if (!engine) throw Error("sync engine state not registered");
    auto auth = clone_sync_auth(*engine);
    if (!auth) throw Error("not authenticated (sync_set_auth first)");

    // The reply belongs to the account it was fetched for: it goes into that
    // account's database or nowhere, whatever switch overtakes the request.
    const std::optional<std::string> account = auth->user_id;
    std::optional<SyncTarget> open = current_sync_target(sync_db_of(app));
    if (!open) throw Error(std::string(kSyncDbUnavailable));
    const std::string db_account = target_text(*open);
    CloudTarget target = workspace_cloud_target(std::move(*auth), server_workspace_id, std::string());
    CloudRequest request = cloud_get(target, "bootstrap");
    asio::awaitable<CloudResponse> sending = send_cloud_request(app, target, std::move(request));
    CloudResponse response = co_await std::move(sending);
    BootstrapDocument reply = read_cloud_reply(
        response, [](std::string_view body) { return decode_bootstrap_document(body, kBootstrapLists); });

    const Json& members = reply.members;
    Json workspace = members.is_object() && members.contains("workspace") ? members["workspace"] : Json();
    std::string cloud_uid = member_text(workspace, "id");
    std::string name = member_text(workspace, "name");
    std::int64_t max_seq = bootstrap_max_seq(members);

    auto work = [&]() -> Json {
        if (!identity_still_for(*engine, account)) throw Error(std::string(kSyncDbTargetChanged));
        return with_sync_conn_for_target(app, db_account, [&](Connection& conn) {
            // One transaction: the workspace's rows are replaced whole or not
            // at all, whether an entry fails to read or the exit cuts it.
            Transaction tx(conn, TxMode::Immediate);
            Json applied =
                apply_bootstrap_reply(conn, workspace_id, name, reply, max_seq, server_workspace_id, cloud_uid);
            tx.commit();
            return applied;
        });
    };
    asio::awaitable<Json> applying = app.runtime().blocking("sync_bootstrap_cloud", std::move(work));
    Json summary = co_await std::move(applying);

    register_workspace_task(app, *engine, workspace_id, server_workspace_id, mode);
    // Checked after the registration: a switch that begins later stops the
    // task with every other; one that began earlier must not inherit it.
    if (!identity_still_for(*engine, account)) {
        unregister_scope_task(*engine, workspace_id);
        throw Error(std::string(kSyncDbTargetChanged));
    }
    co_return summary;
}

}  // namespace

std::int64_t bootstrap_max_seq(const Json& reply) {
    if (!reply.is_object()) return 0;
    auto it = reply.find("max_seq");
    if (it == reply.end()) return 0;
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? 0
                   : static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return 0;
}

Json apply_bootstrap_reply(Connection& conn, const std::string& workspace_id, const std::string& name,
                           const BootstrapDocument& reply, std::int64_t max_seq,
                           const std::string& server_workspace_id, const std::string& cloud_workspace_uid) {
    delete_workspace_rows(conn, workspace_id, DeleteScope::Partial);
    const std::int64_t now = std::max<std::int64_t>(now_ms(), 0);
    conn.execute(
        "INSERT INTO workspaces (id, name, updated_at, version) VALUES (?1, ?2, ?3, 1)\n"
        "             ON CONFLICT(id) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at",
        workspace_id, name, now);

    Json summary = Json::object();
    for (std::string_view list : kBootstrapLists) {
        const std::vector<JsonText>* entries = nullptr;
        for (const auto& [listed, texts] : reply.lists) {
            if (listed == list) entries = &texts;
        }
        summary[std::string(list)] = entries ? entries->size() : 0;
        if (!entries) continue;
        for (const JsonText& entry : *entries) {
            RemoteChange change;
            try {
                change = remote_change_from_text(entry);
            } catch (const std::exception& e) {
                throw Error(std::string("bad bootstrap entry: ") + e.what());
            }
            apply_remote_change(conn, workspace_id, change);
        }
    }
    set_pull_cursor(conn, workspace_id, kCloudTarget, max_seq);
    conn.execute(
        "INSERT OR REPLACE INTO device_prefs (workspace_id, key, value) VALUES\n"
        "             (?1, 'cloud_server_id', ?2), (?1, 'cloud_workspace_uid', ?3)",
        workspace_id, server_workspace_id, cloud_workspace_uid);
    mark_workspace_migrated(conn, workspace_id);
    return summary;
}

void register_bootstrap_command(lib::CommandRegistry& commands) {
    commands.bind("sync_bootstrap_cloud", &sync_bootstrap_cloud);
}

}  // namespace zolvet::sync
