#include "sync/engine/bootstrap.h"

#include <array>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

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

// The tables a bootstrap's entries may write, copied under kStagePrefix.
constexpr std::array<std::string_view, 11> kStagedTables = {
    "workspaces",   "collections",         "requests", "environments", "variable_scopes", "schema_folders",
    "schema_items", "extension_documents", "outbox",   "vault_items",  "vault_incoming"};
// The workspace's kept extension documents as the staging read them.
constexpr std::string_view kSeedTable = "bootstrap_stage_seed";
// A bootstrap whose kept documents keep changing under it gives up after
// this many stagings.
constexpr int kStageAttempts = 3;
// The tables whose rows a save queues changes for, each the entity type of
// its outbox entries, each keyed by `id`.
constexpr std::array<std::string_view, 8> kEditedTables = {
    "workspaces",     "collections",    "requests",     "environments",
    "variable_scopes", "schema_folders", "schema_items", "extension_documents"};
constexpr std::string_view kBootstrapOvertaken =
    "the workspace's extension documents changed while its cloud copy was applied; try again";

std::string staged(std::string_view table) { return fmt::format("{}{}", kStagePrefix, table); }

std::mutex& staging_mutex() {
    static std::mutex mu;
    return mu;
}

// `table`'s own CREATE TABLE text under another name: the same columns,
// defaults and unique keys, so the change rules behave on the copy as on
// the table.
std::string copy_of_table(Connection& conn, std::string_view table, const std::string& copy) {
    auto sql = conn.query_optional<std::string>("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", table);
    std::size_t columns = sql ? sql->find('(') : std::string::npos;
    if (columns == std::string::npos) throw Error(fmt::format("no table {} to stage a bootstrap beside", table));
    return fmt::format("CREATE TABLE \"{}\" {}", copy, std::string_view(*sql).substr(columns));
}

// The entries of the six lists in order, and the summary of their counts.
Json listed_entries(const BootstrapDocument& reply, std::vector<const JsonText*>& entries) {
    Json summary = Json::object();
    for (std::string_view list : kBootstrapLists) {
        const std::vector<JsonText>* listed = nullptr;
        for (const auto& [name, texts] : reply.lists) {
            if (name == list) listed = &texts;
        }
        summary[std::string(list)] = listed ? listed->size() : 0;
        if (!listed) continue;
        for (const JsonText& entry : *listed) entries.push_back(&entry);
    }
    return summary;
}

void drop_staging_quietly(SyncDb& db, std::string_view expected) {
    try {
        with_sync_conn_for_target(db, expected, [](Connection& conn) { drop_bootstrap_staging(conn); });
    } catch (const Error&) {
        // Left for the next bootstrap in that database, which drops it first.
    }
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

    BootstrapFill fill{workspace_id, name, server_workspace_id, cloud_uid, max_seq};
    auto work = [&]() -> Json {
        if (!identity_still_for(*engine, account)) throw Error(std::string(kSyncDbTargetChanged));
        // Staged in slices, then switched over in one short transaction: the
        // workspace's rows are replaced whole or not at all, whether an entry
        // fails to read, the exit cuts it or an account switch overtakes it,
        // and a save meanwhile waits for a slice, not the whole reply.
        return apply_bootstrap_staged(sync_db_of(app), db_account, fill, reply,
                                      [&]() { return identity_still_for(*engine, account); });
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

Json apply_bootstrap_staged(SyncDb& db, std::string_view expected, const BootstrapFill& fill,
                            const BootstrapDocument& reply, const std::function<bool()>& still_ours) {
    std::vector<const JsonText*> entries;
    Json summary = listed_entries(reply, entries);
    // One staging at a time: the copies of the tables have one name each.
    std::lock_guard<std::mutex> staging(staging_mutex());
    auto checked = [&still_ours]() {
        if (still_ours && !still_ours()) throw Error(std::string(kSyncDbTargetChanged));
    };
    auto in_hold = [&](auto step) {
        return with_sync_conn_for_target(db, expected, [&](Connection& conn) {
            checked();
            return step(conn);
        });
    };
    try {
        // Changes queued from here on come after the bootstrap was asked for.
        const std::int64_t queued_after = in_hold([](Connection& conn) { return last_outbox_seq(conn); });
        for (int attempt = 0; attempt < kStageAttempts; ++attempt) {
            in_hold([&](Connection& conn) { create_bootstrap_staging(conn, fill); });
            with_sync_conn_holds(db, expected, entries.size(), [&](Connection& conn, std::size_t begin, std::size_t end) {
                checked();
                stage_bootstrap_entries(conn, fill.workspace_id, entries, begin, end);
            });
            in_hold([&](Connection& conn) { prune_bootstrap_staging(conn); });
            db.let_waiters_in();
            if (in_hold([&](Connection& conn) { return switch_over_bootstrap(conn, fill, queued_after); })) {
                drop_staging_quietly(db, expected);
                return summary;
            }
        }
    } catch (const Error&) {
        drop_staging_quietly(db, expected);
        throw;
    }
    drop_staging_quietly(db, expected);
    throw Error(std::string(kBootstrapOvertaken));
}

void create_bootstrap_staging(Connection& conn, const BootstrapFill& fill) {
    Transaction tx(conn, TxMode::Immediate);
    drop_bootstrap_staging(conn);
    for (std::string_view table : kStagedTables) conn.execute_batch(copy_of_table(conn, table, staged(table)));
    conn.execute_batch(copy_of_table(conn, "extension_documents", std::string(kSeedTable)));
    const std::int64_t now = std::max<std::int64_t>(now_ms(), 0);
    conn.execute(fmt::format("INSERT INTO {} (id, name, updated_at, version) VALUES (?1, ?2, ?3, 1)",
                             staged("workspaces")),
                 fill.workspace_id, fill.name, now);
    // The workspace's extension documents stay through a bootstrap, with no
    // server number: the reply's entries merge with them as they will be.
    conn.execute(fmt::format("INSERT INTO {} SELECT * FROM extension_documents WHERE workspace_id = ?1",
                             staged("extension_documents")),
                 fill.workspace_id);
    conn.execute(fmt::format("UPDATE {} SET server_seq = NULL", staged("extension_documents")));
    conn.execute(fmt::format("INSERT INTO {} SELECT * FROM {}", kSeedTable, staged("extension_documents")));
    tx.commit();
}

void stage_bootstrap_entries(Connection& conn, const std::string& workspace_id,
                             const std::vector<const JsonText*>& entries, std::size_t begin, std::size_t end) {
    Transaction tx(conn, TxMode::Immediate);
    for (std::size_t i = begin; i < end; ++i) {
        RemoteChange change;
        try {
            change = remote_change_from_text(*entries[i]);
        } catch (const std::exception& e) {
            throw Error(std::string("bad bootstrap entry: ") + e.what());
        }
        apply_remote_change_to(conn, kStagePrefix, workspace_id, change);
    }
    tx.commit();
}

void prune_bootstrap_staging(Connection& conn) {
    // Kept documents no entry changed need not be written again.
    // Row by row through the seed's ids, so the cost follows the kept rows,
    // not the reply.
    conn.execute(fmt::format("DELETE FROM {0} WHERE id IN (SELECT id FROM (SELECT * FROM {1} INTERSECT SELECT * FROM {0} "
                             "WHERE id IN (SELECT id FROM {1})))",
                             staged("extension_documents"), kSeedTable));
}

std::int64_t last_outbox_seq(Connection& conn) {
    return conn.query_one<std::int64_t>("SELECT COALESCE(MAX(seq), 0) FROM outbox");
}

namespace {

// A change queued while the reply was staged (a save meanwhile) is newer
// than the reply: its row and its entry replace the staged ones, as they
// would had the save come after the switch-over. A row the change removed
// outright is not brought back by the reply.
void keep_changes_queued_after(Connection& conn, const std::string& ws, std::int64_t queued_after) {
    for (std::string_view table : kEditedTables) {
        const std::string queued = fmt::format(
            "SELECT entity_id FROM outbox WHERE workspace_id = ?1 AND entity_type = '{}' AND seq > ?2", table);
        const std::string own = table == "workspaces" ? "id = ?1" : "workspace_id = ?1";
        conn.execute(fmt::format("DELETE FROM {} WHERE id IN ({})", staged(table), queued), ws, queued_after);
        conn.execute(fmt::format("INSERT OR REPLACE INTO {} SELECT * FROM {} WHERE {} AND id IN ({})", staged(table),
                                 table, own, queued),
                     ws, queued_after);
    }
    // Kept without a server number, as every kept document is.
    conn.execute(fmt::format("UPDATE {} SET server_seq = NULL WHERE id IN (SELECT entity_id FROM outbox WHERE "
                             "workspace_id = ?1 AND entity_type = 'extension_documents' AND seq > ?2)",
                             staged("extension_documents")),
                 ws, queued_after);
    // With every change queued for those rows, the earlier ones too: each
    // carries only what its own save changed, and the cloud still needs them
    // all, in order.
    conn.execute(fmt::format("INSERT INTO {} SELECT * FROM outbox o WHERE o.workspace_id = ?1 AND EXISTS (SELECT 1 "
                             "FROM outbox n WHERE n.workspace_id = ?1 AND n.entity_type = o.entity_type AND "
                             "n.entity_id = o.entity_id AND n.seq > ?2)",
                             staged("outbox")),
                 ws, queued_after);
}

}  // namespace

bool switch_over_bootstrap(Connection& conn, const BootstrapFill& fill, std::int64_t queued_after) {
    const std::string& ws = fill.workspace_id;
    Transaction tx(conn, TxMode::Immediate);
    keep_changes_queued_after(conn, ws, queued_after);
    delete_workspace_rows(conn, ws, DeleteScope::Partial);
    // The staged merge read the kept documents as they were: a write into
    // them since then (a pull, a broadcast) needs the merge again. One with a
    // change queued since the bootstrap began (a save) needs none: its row
    // stays as the save left it.
    if (conn.query_one<bool>(
            fmt::format("WITH saved AS (SELECT entity_id FROM {1} WHERE entity_type = 'extension_documents'), "
                        "live AS (SELECT * FROM extension_documents WHERE workspace_id = ?1 AND id NOT IN saved), "
                        "seed AS (SELECT * FROM {0} WHERE id NOT IN saved) "
                        "SELECT EXISTS (SELECT * FROM live EXCEPT SELECT * FROM seed) OR "
                        "EXISTS (SELECT * FROM seed EXCEPT SELECT * FROM live)",
                        kSeedTable, staged("outbox")),
            ws)) {
        return false;
    }
    conn.execute(fmt::format("INSERT INTO workspaces SELECT * FROM {}", staged("workspaces")));
    // A row whose id another workspace holds stays that workspace's, as an
    // upsert of it would have left it.
    for (std::string_view table : {"collections", "requests", "environments", "schema_folders", "schema_items"}) {
        conn.execute(fmt::format("INSERT INTO {} SELECT * FROM {} WHERE true ON CONFLICT(id) DO NOTHING", table,
                                 staged(table)));
    }
    // Keyed by scope name: an id another workspace holds fails the
    // bootstrap, as its upsert would have.
    conn.execute(fmt::format("INSERT INTO variable_scopes SELECT * FROM {}", staged("variable_scopes")));
    conn.execute(fmt::format("DELETE FROM extension_documents WHERE workspace_id = ?1 AND EXISTS (SELECT 1 FROM {0} s "
                             "WHERE s.id = extension_documents.id)",
                             staged("extension_documents")),
                 ws);
    conn.execute(fmt::format("INSERT INTO extension_documents SELECT * FROM {} WHERE true ON CONFLICT(id) DO NOTHING",
                             staged("extension_documents")));
    // Vault records are staged for the vault unless it already holds them
    // at that server number or later.
    conn.execute(fmt::format(
        "INSERT INTO vault_incoming (item_id, source, deleted, data, vault_id, version, server_seq, updated_at, "
        "received_at) SELECT s.item_id, s.source, s.deleted, s.data, s.vault_id, s.version, s.server_seq, "
        "s.updated_at, s.received_at FROM {} s WHERE s.server_seq IS NULL OR NOT EXISTS (SELECT 1 FROM vault_items v "
        "WHERE v.id = s.item_id AND v.server_seq >= s.server_seq) ORDER BY s.seq",
        staged("vault_incoming")));
    conn.execute(fmt::format("INSERT INTO outbox SELECT * FROM {}", staged("outbox")));
    // The workspace now holds the reply as of its number and nothing later:
    // a cursor a pull stored meanwhile named rows the switch-over removed.
    conn.execute("UPDATE sync_state SET pull_cursor = NULL WHERE workspace_id = ?1 AND target = ?2", ws, kCloudTarget);
    set_pull_cursor(conn, ws, kCloudTarget, fill.max_seq);
    conn.execute(
        "INSERT OR REPLACE INTO device_prefs (workspace_id, key, value) VALUES\n"
        "             (?1, 'cloud_server_id', ?2), (?1, 'cloud_workspace_uid', ?3)",
        ws, fill.server_workspace_id, fill.cloud_workspace_uid);
    mark_workspace_migrated(conn, ws);
    tx.commit();
    return true;
}

void drop_bootstrap_staging(Connection& conn) {
    std::vector<std::string> names;
    {
        Statement st = conn.prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'bootstrap\\_stage\\_%' ESCAPE '\\'");
        while (st.step()) names.push_back(st.column_text(0));
    }
    for (const std::string& name : names) conn.execute_batch(fmt::format("DROP TABLE IF EXISTS \"{}\"", name));
}

void register_bootstrap_command(lib::CommandRegistry& commands) {
    commands.bind("sync_bootstrap_cloud", &sync_bootstrap_cloud);
}

}  // namespace zolvet::sync
