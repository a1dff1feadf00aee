// An account database in a temporary folder and the row planters the vault
// sync tests share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"
#include "sync/db/boot.h"
#include "sync/db/sqlite.h"

namespace zolvet::vault_sync::testing {

// Not itself a gtest fixture: a test class derives from it, next to ::testing::Test if it uses
// TEST_F. The planters insert straight into the tables, so a test sets up its state without
// calling the code it checks.
class SyncDbFixture {
protected:
    // The version column is 1 whatever version the kdf text itself names.
    void plant_meta(std::string_view scope, std::string_view vault_id, std::optional<std::string> kdf) {
        conn_.execute("INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, updated_at) VALUES (?1, ?2, 1, ?3, 0)",
                      scope, vault_id, kdf);
    }
    // The vault id is fixed to v1, so a test that pairs items with plant_meta has to pass that id
    // there.
    void plant_item(std::string_view id, std::string_view scope, bool deleted = false, std::int64_t updated_at = 0,
                    std::optional<std::int64_t> server_seq = std::nullopt) {
        conn_.execute(
            "INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, updated_at, deleted, "
            "server_seq) VALUES (?1, ?2, 'v1', 'password', 'n', '2026-01-01T00:00:00Z', ?3, ?4, ?5)",
            id, scope, updated_at, deleted ? 1 : 0, server_seq);
    }
    // Returns the new row's id, since one item may have several staged rows and the item id alone
    // does not pick one.
    std::int64_t stage(std::string_view item_id, std::string_view data, bool deleted = false,
                       std::optional<std::string> vault_id = std::nullopt, std::int64_t received_at = 1000) {
        conn_.execute(
            "INSERT INTO vault_incoming (item_id, source, deleted, data, vault_id, updated_at, received_at) "
            "VALUES (?1, 'pull', ?2, ?3, ?4, 0, ?5)",
            item_id, deleted ? 1 : 0, data, vault_id, received_at);
        return conn_.last_insert_rowid();
    }
    // The default is the four-letter text null, not an SQL NULL, matching what a queued delete
    // holds.
    void queue(std::string_view scope, std::string_view entity_type, std::string_view entity_id, std::string_view op,
               std::string_view fields = "null") {
        conn_.execute(
            "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 0)",
            scope, entity_type, entity_id, op, fields);
    }
    void cursor(std::string_view scope, std::optional<std::string> value) {
        conn_.execute("INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES (?1, 'cloud', ?2)", scope,
                      value);
    }
    // Reads only the first column. An SQL NULL becomes the text NULL, and a stable row order needs
    // an ORDER BY in the query.
    std::vector<std::string> column(std::string_view sql) {
        std::vector<std::string> out;
        sync::Statement st = conn_.prepare(sql);
        while (st.step()) out.push_back(st.get<std::optional<std::string>>(0).value_or("NULL"));
        return out;
    }

    // Declared before conn_: members are destroyed in reverse, so the connection closes before the
    // folder goes.
    zolvet::test::TempDir dir_;
    sync::Connection conn_ = sync::open_sync_connection(dir_.path() / "zolvet.db");
};

}  // namespace zolvet::vault_sync::testing
