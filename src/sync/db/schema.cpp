/*
 * Holds the SQL that builds an account database step by step and applies the steps a database has
 * not recorded yet. run_migrations makes sure the schema_migrations table exists, then takes the
 * list in order and runs each unrecorded version in a transaction of its own, together with the
 * row that records it. A failure therefore keeps the versions before it, leaves no part of the
 * failed one, and lets a later run resume there. Callers normally use the overload that supplies
 * the built-in list and the system clock.
 */
#include "sync/db/schema.h"

#include <chrono>
#include <string>

namespace zolvet::sync {
namespace {

// Stored databases depend on these texts' effects: never edit a shipped
// migration, append a new version instead.

constexpr std::string_view kV1 = R"SQL(
CREATE TABLE workspaces (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  data TEXT NOT NULL DEFAULT '{}',
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  deleted INTEGER NOT NULL DEFAULT 0,
  server_seq INTEGER
);
CREATE TABLE collections (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  data TEXT NOT NULL,
  sort_key TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  deleted INTEGER NOT NULL DEFAULT 0,
  server_seq INTEGER
);
CREATE INDEX idx_collections_ws ON collections (workspace_id, deleted, sort_key);
CREATE TABLE requests (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  collection_id TEXT NOT NULL,
  data TEXT NOT NULL,
  sort_key TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  deleted INTEGER NOT NULL DEFAULT 0,
  server_seq INTEGER
);
CREATE INDEX idx_requests_ws ON requests (workspace_id, deleted);
CREATE INDEX idx_requests_col ON requests (collection_id, deleted, sort_key);
CREATE TABLE environments (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  data TEXT NOT NULL,
  sort_key TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  deleted INTEGER NOT NULL DEFAULT 0,
  server_seq INTEGER
);
CREATE INDEX idx_environments_ws ON environments (workspace_id, deleted, sort_key);
CREATE TABLE variable_scopes (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  data TEXT NOT NULL DEFAULT '[]',
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  deleted INTEGER NOT NULL DEFAULT 0,
  server_seq INTEGER,
  UNIQUE (workspace_id, scope)
);
CREATE TABLE schema_folders (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  data TEXT NOT NULL,
  sort_key TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  deleted INTEGER NOT NULL DEFAULT 0,
  server_seq INTEGER
);
CREATE INDEX idx_schema_folders_ws ON schema_folders (workspace_id, deleted, sort_key);
CREATE TABLE schema_items (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  data TEXT NOT NULL,
  sort_key TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  deleted INTEGER NOT NULL DEFAULT 0,
  server_seq INTEGER
);
CREATE INDEX idx_schema_items_ws ON schema_items (workspace_id, deleted, sort_key);
CREATE TABLE outbox (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  op TEXT NOT NULL CHECK (op IN ('upsert', 'delete')),
  fields TEXT NOT NULL,
  base_version INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_outbox_ws ON outbox (workspace_id, seq);
CREATE TABLE sync_state (
  workspace_id TEXT NOT NULL,
  target TEXT NOT NULL CHECK (target IN ('cloud', 'team', 'git')),
  pull_cursor TEXT,
  last_acked_outbox_seq INTEGER NOT NULL DEFAULT 0,
  last_push_at INTEGER,
  last_pull_at INTEGER,
  status TEXT,
  PRIMARY KEY (workspace_id, target)
);
CREATE TABLE device_prefs (
  workspace_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT,
  PRIMARY KEY (workspace_id, key)
);
CREATE TABLE workspace_migrations (
  workspace_id TEXT PRIMARY KEY,
  schema_version INTEGER NOT NULL,
  migrated_at INTEGER NOT NULL
);
)SQL";

// parent_id may be NULL and has no foreign key, so the database itself does not ensure that a
// parent exists. The second index narrows by extension and record type; the first serves look-ups
// that know only the workspace and the deleted flag.
constexpr std::string_view kV2 = R"SQL(
CREATE TABLE extension_documents (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  extension_id TEXT NOT NULL,
  record_type TEXT NOT NULL,
  parent_id TEXT,
  data TEXT NOT NULL DEFAULT '{}',
  sort_key TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  deleted INTEGER NOT NULL DEFAULT 0,
  server_seq INTEGER
);
CREATE INDEX idx_ext_docs_ws ON extension_documents (workspace_id, deleted);
CREATE INDEX idx_ext_docs_scope ON extension_documents (workspace_id, extension_id, record_type, deleted);
)SQL";

// Records saved without a key used to get '' locally but 'V' from the cloud,
// so the same rows sorted differently on different devices.
constexpr std::string_view kV3 = R"SQL(
UPDATE extension_documents SET sort_key = 'V' WHERE sort_key = '';
)SQL";

// The first shape of vault_items; version 6 replaces it.
constexpr std::string_view kV4 = R"SQL(
CREATE TABLE vault_items (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  vault_id TEXT NOT NULL,
  data TEXT NOT NULL DEFAULT '',
  rev INTEGER NOT NULL DEFAULT 0,
  sync_mode TEXT NOT NULL DEFAULT 'inherit',
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  deleted INTEGER NOT NULL DEFAULT 0,
  server_seq INTEGER
);
CREATE INDEX idx_vault_items_scope ON vault_items (workspace_id, deleted);
CREATE TABLE vault_device (
  key TEXT PRIMARY KEY,
  value TEXT
);
CREATE TABLE vault_incoming (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  item_id TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('pull', 'ack')),
  deleted INTEGER NOT NULL DEFAULT 0,
  data TEXT NOT NULL DEFAULT '',
  vault_id TEXT,
  version INTEGER,
  server_seq INTEGER,
  updated_at INTEGER NOT NULL,
  received_at INTEGER NOT NULL
);
CREATE INDEX idx_vault_incoming_item ON vault_incoming (item_id, seq);
)SQL";

// workspace_id is the primary key, so a workspace has at most one row. Versions 7 and 11 change
// stored rows but not the column defaults given here: an insert that omits sync_default or
// passkeys_enabled still gets 'off' or 0. In a new database this table is empty when those
// versions run, so they change nothing there.
constexpr std::string_view kV5 = R"SQL(
CREATE TABLE vault_meta (
  workspace_id TEXT PRIMARY KEY,
  vault_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  kdf TEXT,
  sync_default TEXT NOT NULL DEFAULT 'off',
  bridge_enabled INTEGER NOT NULL DEFAULT 0,
  bridge_token_hash TEXT,
  passkeys_enabled INTEGER NOT NULL DEFAULT 0,
  passkey_approval TEXT NOT NULL DEFAULT 'app',
  settings_extra TEXT NOT NULL DEFAULT '{}',
  updated_at INTEGER NOT NULL,
  rev INTEGER NOT NULL DEFAULT 0,
  version_ctr INTEGER NOT NULL DEFAULT 1,
  server_seq INTEGER
);
)SQL";

// The first-shape items cannot be read by the new vault: drop them with the
// vault's pending sync bookkeeping and its migration facts (scope_id stays).
constexpr std::string_view kV6 = R"SQL(
DROP TABLE vault_items;
CREATE TABLE vault_items (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  vault_id TEXT NOT NULL,
  item_type TEXT NOT NULL,
  name TEXT NOT NULL,
  idx TEXT NOT NULL DEFAULT '{}',
  favorite INTEGER NOT NULL DEFAULT 0,
  sync_mode TEXT NOT NULL DEFAULT 'inherit',
  created_at TEXT NOT NULL,
  nonce TEXT,
  data TEXT,
  updated_at INTEGER NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  deleted INTEGER NOT NULL DEFAULT 0,
  server_seq INTEGER
);
CREATE INDEX idx_vault_items_scope ON vault_items (workspace_id, deleted);
CREATE INDEX idx_vault_items_type ON vault_items (workspace_id, item_type, deleted);
DELETE FROM outbox WHERE workspace_id LIKE 'vault:%';
DELETE FROM sync_state WHERE workspace_id LIKE 'vault:%';
DELETE FROM vault_device WHERE key IN ('migrated_from', 'migrated_at', 'enrolled_at', 'last_reconcile_at');
)SQL";

// NULL server_seq makes the vault publish the corrected setting at its next
// reconcile.
constexpr std::string_view kV7 = R"SQL(
UPDATE vault_meta SET sync_default = 'on', server_seq = NULL WHERE sync_default = 'off';
)SQL";

// The key spans account, channel and uid, so the same uid may occur in two channels but not twice
// in one. expires_at may be NULL, and a comparison such as expires_at < ? does not match such a
// row. The expiry index starts with that column, so expired rows can be found across accounts
// without scanning the cache.
constexpr std::string_view kV8 = R"SQL(
CREATE TABLE chat_message_cache (
  account_id TEXT NOT NULL,
  channel_id TEXT NOT NULL,
  uid TEXT NOT NULL,
  id INTEGER,
  server_seq INTEGER NOT NULL,
  data TEXT NOT NULL,
  expires_at INTEGER,
  cached_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, channel_id, uid)
);
CREATE INDEX idx_chat_cache_seq ON chat_message_cache (account_id, channel_id, server_seq);
CREATE INDEX idx_chat_cache_expiry ON chat_message_cache (expires_at);
)SQL";

// The first eight columns repeat those of outbox, so a row can be carried over whole, its seq
// included. As seq is the primary key, a second parked row with the same number is refused. The
// time, HTTP status and reason are required, so no row can be parked without them.
constexpr std::string_view kV9 = R"SQL(
CREATE TABLE outbox_parked (
  seq INTEGER PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  op TEXT NOT NULL CHECK (op IN ('upsert', 'delete')),
  fields TEXT NOT NULL,
  base_version INTEGER,
  created_at INTEGER NOT NULL,
  parked_at INTEGER NOT NULL,
  http_status INTEGER NOT NULL,
  reason TEXT NOT NULL
);
CREATE INDEX idx_outbox_parked_ws ON outbox_parked (workspace_id, seq);
)SQL";

// Has no workspace, version, deleted or server_seq column, unlike the record tables above.
// AUTOINCREMENT keeps the id of a deleted message from being given to a later one. The index
// matches a listing with the newest message first.
constexpr std::string_view kV10 = R"SQL(
CREATE TABLE mail_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  received_at INTEGER NOT NULL,
  envelope_from TEXT NOT NULL,
  envelope_to TEXT NOT NULL,
  from_addr TEXT NOT NULL DEFAULT '',
  to_addrs TEXT NOT NULL DEFAULT '',
  subject TEXT NOT NULL DEFAULT '',
  snippet TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL,
  attachment_count INTEGER NOT NULL DEFAULT 0,
  read INTEGER NOT NULL DEFAULT 0,
  raw BLOB NOT NULL,
  search_text TEXT NOT NULL DEFAULT '',
  spam_score REAL NOT NULL DEFAULT 0,
  spam_reasons TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX idx_mail_messages_received ON mail_messages (received_at DESC);
)SQL";

// Clears server_seq for the same purpose as version 7. The WHERE clause spares rows that already
// have passkeys on, which keep their server_seq. Because the version is recorded, a setting turned
// off later is not switched on again by the next run.
constexpr std::string_view kV11 = R"SQL(
UPDATE vault_meta SET passkeys_enabled = 1, server_seq = NULL WHERE passkeys_enabled = 0;
)SQL";

// Pending-change checks look an entity up in its scope's outbox for every
// acknowledged or pulled change; without this index each look-up scans the
// whole scope, so draining n rows costs n^2 row reads.
constexpr std::string_view kV12 = R"SQL(
CREATE INDEX idx_outbox_entity ON outbox (workspace_id, entity_type, entity_id);
)SQL";

// Record trees are walked through parent_id: without this index every step
// of the walk scans the scope's rows.
constexpr std::string_view kV13 = R"SQL(
CREATE INDEX idx_ext_docs_parent ON extension_documents (workspace_id, extension_id, parent_id);
)SQL";

// The runner follows this array's order and does not sort, so an entry has to stand after those it
// builds on: 3 updates the table made by 2, 6 replaces one made by 4, and 7 needs the one from 5.
// The number is the key a database records, so a reused number would be taken as applied and its
// SQL skipped.
constexpr Migration kMigrations[] = {
    {1, kV1}, {2, kV2}, {3, kV3}, {4, kV4}, {5, kV5}, {6, kV6},
    {7, kV7}, {8, kV8}, {9, kV9}, {10, kV10}, {11, kV11}, {12, kV12}, {13, kV13},
};

// Puts the version and the failed step before the database's own message: version 6 with the tail
// " commit failed: " gives "migration 6 commit failed: " followed by the error text.
std::string prefixed(std::string_view head, std::int64_t version, std::string_view tail, const Error& e) {
    std::string out(head);
    out += std::to_string(version);
    out += tail;
    out += e.text();
    return out;
}

}  // namespace

// The span points at a constant array with static lifetime, so callers may keep it.
std::span<const Migration> account_migrations() { return kMigrations; }

// Milliseconds since 1970, rounded down, from the system clock.
std::int64_t unix_ms_or_zero() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 rather than a negative time.
    if (since.count() < 0) return 0;
    auto secs = duration_cast<seconds>(since);
    auto sub_ns = duration_cast<nanoseconds>(since - secs).count();
    // Whole seconds and the rest are converted apart: 1.234567890 s gives 1 * 1000 + 234567890 /
    // 1000000 = 1234.
    return secs.count() * 1000 + sub_ns / 1'000'000;
}

// A version added to kMigrations is picked up here without further changes.
void run_migrations(Connection& conn) { run_migrations(conn, account_migrations(), &unix_ms_or_zero); }

// Throws Error at the first failing step and does not try the versions after it. now_ms is called
// once for each version that is applied, so versions applied in one run may carry different times.
void run_migrations(Connection& conn, std::span<const Migration> migrations,
                    const std::function<std::int64_t()>& now_ms) {
    try {
        // Runs on every call and before any check, since the checks below query this table; IF NOT
        // EXISTS makes the repeat harmless.
        conn.execute_batch(
            "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)");
    } catch (const Error& e) {
        throw Error("schema_migrations bootstrap failed: " + e.text());
    }
    for (const Migration& m : migrations) {
        bool applied = false;
        try {
            // Asks for each version by itself instead of comparing with the highest one recorded.
            // A database that holds 1, 2 and 4 still gets 3, though after 4. A recorded version
            // that is not in the list is not looked at, so a database already at a higher version
            // passes without an error.
            applied = conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version = ?1)", m.version);
        } catch (const Error& e) {
            throw Error("migration check failed: " + e.text());
        }
        if (applied) continue;

        // The optional lets the start of the transaction have its own error message while the
        // object lives on until the commit. It is local to the loop body, so it is gone before the
        // next version begins.
        std::optional<Transaction> tx;
        try {
            // A deferred SQLite transaction takes its write lock at the first write, not here, so
            // a database locked by another writer is usually reported by the SQL step below.
            tx.emplace(conn, TxMode::Deferred);
        } catch (const Error& e) {
            throw Error(prefixed("migration ", m.version, " txn failed: ", e));
        }
        try {
            // The batch holds several statements, and SQLite can roll back schema changes too: if
            // a later statement of version 6 fails, the dropped vault_items table is back with its
            // rows.
            conn.execute_batch(m.sql);
        } catch (const Error& e) {
            throw Error(prefixed("migration ", m.version, " failed: ", e));  // tx rolls back
        }
        try {
            // The record shares the transaction with the SQL. Written separately, a crash in
            // between would leave tables without their record, and the next run would fail because
            // the CREATE TABLE statements have no IF NOT EXISTS.
            conn.execute("INSERT INTO schema_migrations (version, applied_at) VALUES (?1, ?2)", m.version, now_ms());
        } catch (const Error& e) {
            throw Error(prefixed("migration ", m.version, " record failed: ", e));
        }
        try {
            // From here on the version is lasting: if version 6 fails, 1 to 5 stay applied and the
            // next run starts at 6.
            tx->commit();
        } catch (const Error& e) {
            throw Error(prefixed("migration ", m.version, " commit failed: ", e));
        }
    }
}

}  // namespace zolvet::sync
