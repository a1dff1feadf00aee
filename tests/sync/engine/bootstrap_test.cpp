// A cloud bootstrap staged in slices and switched over in one transaction:
// the rows it leaves equal those of applying the reply entry by entry over
// the workspace's rows, and a bootstrap that fails leaves them as they were.
#include "sync/engine/bootstrap.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>

#include "core/clock.h"
#include "sync/db/boot.h"
#include "sync/engine/engine_db_fixture.h"
#include "sync/engine/pull_cursor.h"
#include "sync/engine/remote.h"
#include "sync/workspace/snapshot.h"

namespace zolvet::sync {
namespace {

using testing::EngineDbTest;
using zolvet::test::error_of;

constexpr std::string_view kLists[] = {"collections",     "requests",     "environments",
                                       "variable_scopes", "schema_nodes", "extension_documents"};

std::string entry(const char* type, const std::string& id, int seq, const std::string& data = "{}",
                  bool deleted = false) {
    return fmt::format(R"({{"entity_type":"{}","entity_id":"{}","version":{},"server_seq":{},"updated_at":{},)"
                       R"("deleted":{},"data":{}}})",
                       type, id, seq, seq, 100 + seq, deleted ? "true" : "false", data);
}

// Rows of another workspace whose ids the reply reuses, the workspace's own
// rows (some replaced, extension documents kept), its queued changes and a
// vault record the vault already holds at a later number.
constexpr const char* kBefore = R"(
INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('old', 'w', '{"mine":1}', 1);
INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('shared', 'o', '{"other":1}', 1);
INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at)
  VALUES ('w', 'extension_documents', 'k1', 'upsert', '{}', 1);
INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, updated_at, server_seq)
  VALUES ('k1', 'w', 'x', 'r', '{"v":"k1"}', 1, 3), ('k2', 'w', 'x', 'r', '{"v":"k2"}', 1, 4),
         ('k3', 'w', 'x', 'r', '{"v":"k3"}', 1, 5), ('k4', 'w', 'x', 'r', '{"v":"k4"}', 1, 50),
         ('o_doc', 'o', 'x', 'r', '{"v":"o"}', 1, 2);
INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, updated_at, server_seq)
  VALUES ('v1', 'vault:u', 'vault:u', 'login', 'n', '1', 1, 5);
)";

std::string reply_body() {
    std::vector<std::string> collections = {
        entry("collections", "c1", 2, R"({"name":"first"})"),
        entry("collections", "c1", 1, R"({"name":"older"})"),  // stale behind the one before
        entry("collections", "shared", 3, R"({"name":"theirs"})"),  // another workspace's id
        entry("collections", "c2", 4), entry("collections", "c2", 5, "{}", true),
        entry("workspaces", "cloud-uid", 6, R"({"name":"Renamed"})"),
        entry("vault_records", "v1", 3, R"({"payload":"stale"})"), entry("vault_records", "v1", 9, R"({"payload":"p9"})"),
        entry("vault_records", "v2", 1, R"({"payload":"p2","vault_id":"vault:u"})")};
    std::vector<std::string> requests = {entry("requests", "r1", 7, R"({"collection_id":"c1","sort_key":"a"})")};
    std::vector<std::string> scopes = {entry("variable_scopes", "vs1", 8, R"({"scope":"workspace","variables":[1]})")};
    std::vector<std::string> nodes = {entry("schema_nodes", "f1", 9, R"({"kind":"folder"})"),
                                      entry("schema_nodes", "i1", 10, R"({"kind":"item"})")};
    std::vector<std::string> documents = {
        entry("extension_documents", "k1", 11, R"({"extension_id":"x","record_type":"r","v":"new"})"),
        entry("extension_documents", "k2", 12, "{}", true),  // a tombstone over a kept document
        entry("extension_documents", "k2", 11, R"({"v":"late"})"),  // stale behind it
        entry("extension_documents", "k4", 10, R"({"v":"k4 again"})"),  // the kept number was dropped
        entry("extension_documents", "n1", 13, R"({"parent_uid":"k1"})"),
        entry("extension_documents", "o_doc", 14, R"({"v":"theirs"})")};
    auto list = [](const std::vector<std::string>& items) {
        std::string out = "[";
        for (const auto& item : items) out += (out.size() > 1 ? "," : "") + item;
        return out + "]";
    };
    return fmt::format(R"({{"workspace":{{"id":"cloud-uid","name":"W"}},"max_seq":14,"collections":{},)"
                       R"("requests":{},"variable_scopes":{},"schema_nodes":{},"extension_documents":{}}})",
                       list(collections), list(requests), list(scopes), list(nodes), list(documents));
}

std::string rows_of(Connection& conn, const std::string& query) {
    Statement st = conn.prepare(query);
    std::string out;
    while (st.step()) {
        if (!out.empty()) out += ";";
        for (int i = 0; i < st.column_count(); ++i) {
            if (i) out += "|";
            out += st.column_is_null(i) ? "NULL" : st.column_text(i);
        }
    }
    return out;
}

// Everything a bootstrap may write, with the clock's readings masked.
std::string dump(Connection& conn) {
    std::string out;
    for (const char* query :
         {"SELECT * FROM workspaces ORDER BY id", "SELECT * FROM collections ORDER BY id",
          "SELECT * FROM requests ORDER BY id", "SELECT * FROM environments ORDER BY id",
          "SELECT * FROM variable_scopes ORDER BY id", "SELECT * FROM schema_folders ORDER BY id",
          "SELECT * FROM schema_items ORDER BY id", "SELECT * FROM extension_documents ORDER BY id",
          "SELECT * FROM outbox ORDER BY seq", "SELECT * FROM vault_incoming ORDER BY seq",
          "SELECT * FROM device_prefs ORDER BY workspace_id, key",
          "SELECT workspace_id, target, pull_cursor FROM sync_state ORDER BY workspace_id",
          "SELECT workspace_id, schema_version FROM workspace_migrations ORDER BY workspace_id",
          "SELECT name FROM sqlite_master WHERE name LIKE 'bootstrap%'"}) {
        out += std::string(query) + ": " + rows_of(conn, query) + "\n";
    }
    return std::regex_replace(out, std::regex("\\b1[0-9]{12}\\b"), "NOW");
}

class BootstrapStaging : public EngineDbTest {
protected:
    BootstrapFill fill{"w", "W", "srv", "cloud-uid", 14};

    std::string dump_now() {
        return with_conn([](Connection& conn) { return dump(conn); });
    }

    // What applying the reply entry by entry over the workspace's rows
    // leaves, on a database of its own that starts as this one's `before`.
    std::string entry_by_entry(const BootstrapDocument& reply, const std::string& before) {
        zolvet::test::TempDir dir;
        Connection conn = open_sync_connection(dir.path() / "ref.db");
        conn.execute_batch(before);
        delete_workspace_rows(conn, "w", DeleteScope::Partial);
        conn.execute("INSERT INTO workspaces (id, name, updated_at, version) VALUES ('w', 'W', ?1, 1)", now_ms());
        for (std::string_view list : kLists) {
            for (const auto& [name, texts] : reply.lists) {
                if (name != list) continue;
                for (const auto& text : texts) apply_remote_change(conn, "w", remote_change_from_text(text));
            }
        }
        set_pull_cursor(conn, "w", kCloudTarget, fill.max_seq);
        conn.execute("INSERT OR REPLACE INTO device_prefs (workspace_id, key, value) VALUES "
                     "('w', 'cloud_server_id', 'srv'), ('w', 'cloud_workspace_uid', 'cloud-uid')");
        mark_workspace_migrated(conn, "w");
        return dump(conn);
    }

    Json staged(const BootstrapDocument& reply, std::function<bool()> still_ours = {}) {
        return apply_bootstrap_staged(*db_, kLocalTarget, fill, reply, still_ours);
    }
};

BootstrapDocument document(const std::string& body) { return decode_bootstrap_document(body, kLists); }

TEST_F(BootstrapStaging, LeavesTheRowsOfApplyingEachEntryOverTheWorkspace) {
    sql(kBefore);
    BootstrapDocument reply = document(reply_body());
    const std::string expected = entry_by_entry(reply, kBefore);
    Json summary = staged(reply);
    EXPECT_EQ(to_compact(summary),
              R"({"collections":9,"requests":1,"environments":0,"variable_scopes":1,"schema_nodes":2,)"
              R"("extension_documents":6})");
    EXPECT_EQ(dump_now(), expected);
    // The merges that matter, spelled out: a tombstone keeps the kept
    // document's data, a kept one no entry names stays without its number,
    // another workspace's rows stay its own, the vault gets the newer record.
    EXPECT_EQ(rows("SELECT id, data, deleted, server_seq FROM extension_documents WHERE workspace_id = 'w' ORDER BY id"),
              R"(k1|{"v":"new","id":"k1"}|0|11;k2|{"v":"k2"}|1|12;k3|{"v":"k3"}|0|NULL;)"
              R"(k4|{"v":"k4 again","id":"k4"}|0|10;n1|{"id":"n1"}|0|13)");
    EXPECT_EQ(rows("SELECT workspace_id, data FROM collections WHERE id = 'shared'"), R"(o|{"other":1})");
    EXPECT_EQ(rows("SELECT workspace_id, data FROM extension_documents WHERE id = 'o_doc'"), R"(o|{"v":"o"})");
    EXPECT_EQ(rows("SELECT item_id, data FROM vault_incoming ORDER BY seq"), "v1|p9;v2|p2");
    EXPECT_EQ(rows("SELECT name, server_seq FROM workspaces WHERE id = 'w'"), "Renamed|6");
}

TEST_F(BootstrapStaging, AFailureAnywhereLeavesTheWorkspaceAsItWas) {
    // More entries than one slice holds, so a failure late in the list comes
    // after slices were staged.
    std::string many;
    for (int i = 0; i < 4500; ++i) many += (many.empty() ? "" : ",") + entry("extension_documents", fmt::format("d{}", i), i + 1);
    struct Case {
        const char* name;
        std::string last;  // the list's last entry
        const char* error;
    };
    const Case cases[] = {
        {"an entry that is no change", "5", "bad bootstrap entry: "},
        {"an entity type nobody knows", entry("nonsense", "z", 9000), "unknown entity type from wire: nonsense"},
        {"a variable scope id another workspace holds", entry("variable_scopes", "vs_o", 9000),
         "UNIQUE constraint failed: variable_scopes.id"},
    };
    sql(kBefore);
    sql("INSERT INTO variable_scopes (id, workspace_id, scope, updated_at) VALUES ('vs_o', 'o', 'workspace', 1)");
    const std::string before = dump_now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BootstrapDocument reply = document(fmt::format(R"({{"max_seq":9,"extension_documents":[{},{}]}})", many, c.last));
        std::string error = error_of([&] { staged(reply); });
        EXPECT_EQ(error.substr(0, std::string_view(c.error).size()), c.error) << error;
        EXPECT_EQ(dump_now(), before);
    }
}

TEST_F(BootstrapStaging, AnAccountSwitchBetweenSlicesWritesNothing) {
    sql(kBefore);
    const std::string before = dump_now();
    std::string many;
    for (int i = 0; i < 4500; ++i) many += (many.empty() ? "" : ",") + entry("collections", fmt::format("c{}", i), i + 1);
    BootstrapDocument reply = document(fmt::format(R"({{"collections":[{}]}})", many));
    int holds = 0;
    EXPECT_EQ(error_of([&] { staged(reply, [&] { return ++holds < 3; }); }), kSyncDbTargetChanged);
    EXPECT_EQ(holds, 3);
    EXPECT_EQ(dump_now(), before);
}

TEST_F(BootstrapStaging, AWriteIntoAKeptDocumentWhileStagingIsMergedAgain) {
    sql(kBefore);
    BootstrapDocument reply = document(reply_body());
    // Another writer changes a kept document and one the reply tombstones
    // while the first staging runs (before its second hold).
    int holds = 0;
    auto writer = [&] {
        if (++holds == 2) {
            Connection other = open_sync_connection(dir_.path() / "zolvet.db");
            other.execute("UPDATE extension_documents SET data = '{\"v\":\"saved\"}' WHERE id IN ('k2', 'k3')");
        }
        return true;
    };
    std::string after_save = kBefore;
    after_save += "UPDATE extension_documents SET data = '{\"v\":\"saved\"}' WHERE id IN ('k2', 'k3');";
    const std::string expected = entry_by_entry(reply, after_save);
    staged(reply, writer);
    EXPECT_EQ(dump_now(), expected);
    EXPECT_EQ(rows("SELECT id, data, deleted FROM extension_documents WHERE id IN ('k2', 'k3') ORDER BY id"),
              R"(k2|{"v":"saved"}|1;k3|{"v":"saved"}|0)");
}

// What another writer does while the first staging runs (before its second
// hold), on a connection of its own.
std::function<bool()> meanwhile(const std::filesystem::path& db, std::string statements) {
    auto holds = std::make_shared<int>(0);
    return [db, statements, holds] {
        if (++*holds == 2) open_sync_connection(db).execute_batch(statements);
        return true;
    };
}

TEST_F(BootstrapStaging, ASaveWhileStagingStaysWithItsQueuedChanges) {
    sql(kBefore);
    BootstrapDocument reply = document(reply_body());
    // The save edits a row the reply leaves out, writes one the reply brings
    // too, tombstones a request the reply brings alive, renames the
    // workspace and edits a kept document; the change queued before the
    // bootstrap for a row the save leaves alone (k1) is dropped with it, as
    // always; one for a row the save edits again stays before the save's.
    sql("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
        "VALUES ('w', 'collections', 'old', 'upsert', '{\"set\":{\"mine\":1}}', 1)");
    staged(reply, meanwhile(dir_.path() / "zolvet.db", R"(
UPDATE collections SET data = '{"mine":2}', version = 2 WHERE id = 'old';
INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('c1', 'w', '{"name":"mine"}', 1);
INSERT INTO requests (id, workspace_id, collection_id, data, updated_at, deleted) VALUES ('r1', 'w', 'c1', '{}', 1, 1);
INSERT INTO workspaces (id, name, updated_at) VALUES ('w', 'Mine', 1);
UPDATE extension_documents SET data = '{"v":"saved"}' WHERE id = 'k3';
INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES
  ('w', 'collections', 'old', 'upsert', '{}', 2), ('w', 'collections', 'c1', 'upsert', '{}', 2),
  ('w', 'requests', 'r1', 'delete', 'null', 2), ('w', 'workspaces', 'w', 'upsert', '{}', 2),
  ('w', 'extension_documents', 'k3', 'upsert', '{}', 2);
)"));
    EXPECT_EQ(rows("SELECT id, data, deleted FROM collections WHERE workspace_id = 'w' ORDER BY id"),
              R"(c1|{"name":"mine"}|0;c2|{"id":"c2"}|1;old|{"mine":2}|0)");
    EXPECT_EQ(rows("SELECT id, deleted FROM requests WHERE workspace_id = 'w'"), "r1|1");
    EXPECT_EQ(rows("SELECT name FROM workspaces WHERE id = 'w'"), "Mine");
    EXPECT_EQ(rows("SELECT data, server_seq FROM extension_documents WHERE id = 'k3'"), R"({"v":"saved"}|NULL)");
    EXPECT_EQ(rows("SELECT entity_type, entity_id, op FROM outbox ORDER BY seq"),
              "collections|old|upsert;collections|old|upsert;collections|c1|upsert;requests|r1|delete;"
              "workspaces|w|upsert;"
              "extension_documents|k3|upsert");
    // The rest is the reply's, as without the save.
    EXPECT_EQ(rows("SELECT id, data FROM extension_documents WHERE id IN ('k1', 'n1') ORDER BY id"),
              R"(k1|{"v":"new","id":"k1"};n1|{"id":"n1"})");
    EXPECT_EQ(rows("SELECT id FROM schema_folders WHERE workspace_id = 'w'"), "f1");
}

TEST_F(BootstrapStaging, ACursorAPullStoredWhileStagingDoesNotOutliveTheRowsItNamed) {
    sql(kBefore);
    BootstrapDocument reply = document(reply_body());
    // A pull of the workspace writes a later change and stores its cursor
    // while the reply is staged; the switch-over replaces the rows, so the
    // next pull must ask from the reply's number again.
    staged(reply, meanwhile(dir_.path() / "zolvet.db", R"(
INSERT INTO collections (id, workspace_id, data, updated_at, server_seq) VALUES ('later', 'w', '{}', 1, 40);
INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES ('w', 'cloud', '40');
)"));
    EXPECT_EQ(rows("SELECT id FROM collections WHERE id = 'later'"), "");
    EXPECT_EQ(with_conn([](Connection& conn) { return read_pull_cursor(conn, "w", kCloudTarget); }), 14);
}

TEST_F(BootstrapStaging, SavesIntoKeptDocumentsAtEveryHoldDoNotOvertakeIt) {
    sql(kBefore);
    BootstrapDocument reply = document(reply_body());
    // The user keeps editing a kept document the whole time: each save is
    // queued, so none of them asks for the merge again.
    int saves = 0;
    staged(reply, [&] {
        Connection other = open_sync_connection(dir_.path() / "zolvet.db");
        ++saves;
        other.execute("UPDATE extension_documents SET data = ?1 WHERE id = 'k3'", fmt::format(R"({{"v":{}}})", saves));
        other.execute("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
                      "VALUES ('w', 'extension_documents', 'k3', 'upsert', '{}', 2)");
        return true;
    });
    EXPECT_EQ(rows("SELECT data FROM extension_documents WHERE id = 'k3'"), fmt::format(R"({{"v":{}}})", saves));
    // Every save's change is still queued, the first's (before the
    // bootstrap's first hold) too, as the ones after it build on it.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox WHERE entity_id = 'k3'"), std::to_string(saves));
    EXPECT_EQ(rows("SELECT data FROM extension_documents WHERE id = 'k1'"), R"({"v":"new","id":"k1"})");
}

}  // namespace
}  // namespace zolvet::sync
