/*
 * Writes changes pulled from the cloud into the local tables and decides for each whether it may
 * be written. apply_remote_change_to routes the type, holds a change back while the outbox has an
 * entry for the record, drops it when the row already has its sequence number or a later one, and
 * otherwise stages, tombstones or upserts it. apply_next_change turns these outcomes into a page
 * cursor that stops before the first change held back. apply_pull_page starts from the cursor that
 * was sent, apply_pulled_changes_at_cursor from the stored one. No transaction is opened here, so
 * a caller that needs rows and cursor to move together must hold one.
 */
#include "sync/engine/remote.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "sync/db/sqlite.h"
#include "sync/engine/pull_cursor.h"

namespace zolvet::sync {
namespace {

constexpr std::string_view kLogTarget = "zolvet::sync::remote";
constexpr std::string_view kWorkspaces = "workspaces";
constexpr std::string_view kVaultRecords = "vault_records";

struct Route {
    std::string_view entity_type;
    std::string_view table;
};

// vault_records is the one type whose table has another name, so routed types and table names must
// not be mixed up: is_stale tests for vault_items, apply_remote_change_to for vault_records. The
// wire type schema_nodes is not listed and has to be resolved before a lookup. The size must match
// the list, as a spare element would be an empty route that matches an empty type.
constexpr std::array<Route, 9> kRoutes = {{
    {"workspaces", "workspaces"},
    {"collections", "collections"},
    {"requests", "requests"},
    {"environments", "environments"},
    {"variable_scopes", "variable_scopes"},
    {"schema_folders", "schema_folders"},
    {"schema_items", "schema_items"},
    {"extension_documents", "extension_documents"},
    {"vault_records", "vault_items"},
}};

std::int64_t now_or_zero() { return std::max<std::int64_t>(now_ms(), 0); }

// A table's name in the set of tables a change is written to: the live
// tables (empty prefix) or a copy of them whose names carry the prefix.
std::string named(std::string_view prefix, std::string_view table) { return fmt::format("{}{}", prefix, table); }

// A change's data as the members it is stored with: the cloud's text of each
// member is kept as it came (a number of any size keeps its digits), the
// members the row keeps in columns are taken out and its id is put in.
// Data that is not an object is stored as it came.
class RowData {
public:
    explicit RowData(const JsonText& data) : whole_(data), object_(JsonObjectText::of(data)) {}

    bool is_object() const { return object_.has_value(); }

    // The member's string, when it is there and a string.
    std::optional<std::string> string_member(std::string_view key) const {
        return object_ ? object_->string_member(key) : std::nullopt;
    }
    const JsonText* find(std::string_view key) const { return object_ ? object_->find(key) : nullptr; }
    // Removes `key` and answers its string value, if it was one.
    std::optional<std::string> take_string(std::string_view key) {
        // The member is removed even when its value is not a string: {"extension_id": 5} answers
        // nullopt, so the caller's default goes into the column and the 5 is not stored.
        std::optional<std::string> value = string_member(key);
        if (object_) object_->erase(key);
        return value;
    }
    std::string take_sort_key() { return take_string("sort_key").value_or("V"); }
    void set_id(std::string_view entity_id) {
        // Replaces an id that came with the data, so the stored object and the row's id column
        // agree.
        if (object_) object_->set("id", JsonText::of(Json(std::string(entity_id))));
    }
    std::string text() const { return object_ ? object_->text().text() : whole_.text(); }

private:
    // Only a reference: the change must outlive this object and whatever is copied or moved from
    // it.
    const JsonText& whole_;
    std::optional<JsonObjectText> object_;
};

// The key of a change's row: a workspace's row is its local id, which is the
// scope id, while the change carries the cloud's id of the workspace record.
// The pending check and the tombstone use the scope id too, so they reach
// the same row (and its queued entries, which carry the local id) as the
// staleness check and the upsert.
std::string_view row_key(std::string_view routed_type, std::string_view scope, const RemoteChange& change) {
    // The result is a view of either the scope or the change's id, so it is valid only as long as
    // both arguments are.
    return routed_type == kWorkspaces ? scope : std::string_view(change.entity_id);
}

bool is_stale(Connection& conn, std::string_view prefix, std::string_view routed_type, std::string_view scope,
              const RemoteChange& change) {
    std::string_view routed_table = table_for_entity_type(routed_type);
    std::string table = named(prefix, routed_table);
    std::string_view key = row_key(routed_type, scope, change);
    // Two levels, for no row and for a row whose number is NULL; neither makes a change stale.
    std::optional<std::optional<std::int64_t>> stored;
    // These two tables are looked up by id alone. The others also name the scope, so that a row
    // with the same id in another scope does not count.
    if (routed_table == "workspaces" || routed_table == "vault_items") {
        stored = conn.query_optional<std::optional<std::int64_t>>(
            fmt::format("SELECT server_seq FROM {} WHERE id = ?1", table), key);
    } else {
        stored = conn.query_optional<std::optional<std::int64_t>>(
            fmt::format("SELECT server_seq FROM {} WHERE id = ?1 AND workspace_id = ?2", table), key, scope);
    }
    // Equality counts as stale, which makes a repeated page harmless and skips the echo of a push
    // whose number was already stamped. With 12 stored, change 12 is dropped and change 13 goes
    // on. The caller has to make sure that the change carries a number.
    return stored && *stored && **stored >= *change.server_seq;
}

void stage_incoming(Connection& conn, std::string_view prefix, std::string_view item_id, std::string_view source,
                    bool deleted, std::string_view payload, const std::optional<std::string>& vault_id,
                    std::int64_t version, std::optional<std::int64_t> server_seq, std::int64_t updated_at) {
    // A plain insert: it does not look for an earlier staged row of the same item. The source
    // column tells pulled rows ("pull") from merged push answers ("ack"). updated_at is the
    // caller's time, received_at the local clock.
    conn.execute(fmt::format("INSERT INTO {}vault_incoming\n"
                             "           (item_id, source, deleted, data, vault_id, version, server_seq, updated_at, received_at)\n"
                             "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                             prefix),
                 item_id, source, deleted, payload, vault_id, version, server_seq, updated_at, now_or_zero());
}

void stage_pulled_vault_record(Connection& conn, std::string_view prefix, const RemoteChange& change) {
    RowData data(change.data);
    // A missing payload is staged as empty text, so a deletion that carries none still reaches the
    // vault.
    std::string payload = data.string_member("payload").value_or("");
    std::optional<std::string> vault_id = data.string_member("vault_id");
    stage_incoming(conn, prefix, change.entity_id, "pull", change.deleted, payload, vault_id, change.version,
                   change.server_seq, change.updated_at);
}

// Only updates: a deletion of a record that was never stored here writes nothing, yet counts as
// applied and lets the cursor pass. The row's data stays in place.
void write_tombstone(Connection& conn, std::string_view prefix, std::string_view routed_type, std::string_view scope,
                     const RemoteChange& change) {
    std::string_view routed_table = table_for_entity_type(routed_type);
    std::string table = named(prefix, routed_table);
    std::string_view key = row_key(routed_type, scope, change);
    if (routed_table == "workspaces") {
        conn.execute(fmt::format("UPDATE {} SET deleted = 1, version = ?1, server_seq = ?2, updated_at = ?3 WHERE id = ?4",
                                 table),
                     change.version, change.server_seq, change.updated_at, key);
    } else {
        conn.execute(fmt::format("UPDATE {} SET deleted = 1, version = ?1, server_seq = ?2, updated_at = ?3 WHERE id = ?4 "
                                 "AND workspace_id = ?5",
                                 table),
                     change.version, change.server_seq, change.updated_at, key, scope);
    }
}

void upsert_workspace(Connection& conn, std::string_view prefix, std::string_view scope, const RemoteChange& change) {
    // Only the name is taken from the data. When it is missing or not a string, the row's version
    // and server_seq stay as they were too.
    std::optional<std::string> name = RowData(change.data).string_member("name");
    if (!name) return;  // nothing to write, still applied
    conn.execute(
        fmt::format("INSERT INTO {}workspaces (id, name, updated_at, version, server_seq)\n"
        "                     VALUES (?1, ?2, ?3, ?4, ?5)\n"
        "                     ON CONFLICT(id) DO UPDATE SET name = excluded.name,\n"
        "                       updated_at = excluded.updated_at, version = excluded.version,\n"
        "                       server_seq = excluded.server_seq",
                    prefix),
        scope, *name, change.updated_at, change.version, change.server_seq);
}

// collections, environments, schema_folders, schema_items. The conflict
// update only touches a row of the same scope: a row with the same id in
// another scope stays as it is.
void upsert_generic(Connection& conn, std::string_view prefix, std::string_view routed_table, std::string_view scope,
                    const RemoteChange& change, RowData data) {
    std::string table = named(prefix, routed_table);
    // For entity c7 with {"id":"x","name":"A","sort_key":"M"}, the data column gets id c7 and name
    // A, and "M" goes to the sort_key column. Without a string sort key the column gets "V".
    data.set_id(change.entity_id);
    std::string sort_key = data.take_sort_key();
    // deleted = 0 brings a tombstoned row back when a newer change without the flag arrives. If
    // the row belongs to another scope, the WHERE turns the statement into a no-op, not an error,
    // and the caller still reports the change as applied.
    conn.execute(fmt::format("INSERT INTO {0} (id, workspace_id, data, sort_key, updated_at, version, deleted, server_seq)\n"
                             "                     VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7)\n"
                             "                     ON CONFLICT(id) DO UPDATE SET data = excluded.data,\n"
                             "                       sort_key = excluded.sort_key, updated_at = excluded.updated_at,\n"
                             "                       version = excluded.version, deleted = 0, server_seq = excluded.server_seq\n"
                             "                     WHERE {0}.workspace_id = excluded.workspace_id",
                             table),
                 change.entity_id, scope, data.text(), sort_key, change.updated_at, change.version, change.server_seq);
}

void upsert_request(Connection& conn, std::string_view prefix, std::string_view scope, const RemoteChange& change,
                    RowData data) {
    std::string collection_id;
    // Read before the member is taken out below, because the pointer refers into data. A string is
    // stored decoded and any other value as its JSON text, so the number 42 becomes "42"; a
    // missing member gives an empty id.
    if (const JsonText* collection = data.find("collection_id")) {
        collection_id = json_string_value(*collection).value_or(collection->text());
    }
    data.set_id(change.entity_id);
    data.take_string("collection_id");
    std::string sort_key = data.take_sort_key();
    conn.execute(
        fmt::format("INSERT INTO {0}requests (id, workspace_id, collection_id, data, sort_key, updated_at, version, deleted, server_seq)\n"
        "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8)\n"
        "                 ON CONFLICT(id) DO UPDATE SET collection_id = excluded.collection_id,\n"
        "                   data = excluded.data, sort_key = excluded.sort_key,\n"
        "                   updated_at = excluded.updated_at, version = excluded.version,\n"
        "                   deleted = 0, server_seq = excluded.server_seq\n"
        "                 WHERE {0}requests.workspace_id = excluded.workspace_id",
                    prefix),
        change.entity_id, scope, collection_id, data.text(), sort_key, change.updated_at, change.version,
        change.server_seq);
}

// Keyed by (scope, scope name): an existing row keeps its id and its deleted flag.
void upsert_variable_scope(Connection& conn, std::string_view prefix, std::string_view scope,
                           const RemoteChange& change) {
    RowData data(change.data);
    std::string scope_name = data.string_member("scope").value_or("workspace");
    const JsonText* listed = data.find("variables");
    // Only the variables' JSON text goes into the data column, not the whole object; a change
    // without them stores an empty list.
    std::string variables = listed ? listed->text() : "[]";
    // If row L1 already holds the scope name "workspace" and change R9 arrives for the same name,
    // L1 takes R9's variables, version and sequence number, and no second row appears.
    conn.execute(
        fmt::format("INSERT INTO {}variable_scopes (id, workspace_id, scope, data, updated_at, version, deleted, server_seq)\n"
        "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7)\n"
        "                 ON CONFLICT(workspace_id, scope) DO UPDATE SET\n"
        "                   data = excluded.data, updated_at = excluded.updated_at,\n"
        "                   version = excluded.version, server_seq = excluded.server_seq",
                    prefix),
        change.entity_id, scope, scope_name, variables, change.updated_at, change.version, change.server_seq);
}

void upsert_extension_document(Connection& conn, std::string_view prefix, std::string_view scope,
                               const RemoteChange& change, RowData data) {
    data.set_id(change.entity_id);
    // These members live in columns and are taken out of the object, so they are not kept twice.
    // The first two fall back to a fixed word.
    std::string extension_id = data.take_string("extension_id").value_or("unknown");
    std::string record_type = data.take_string("record_type").value_or("record");
    // Stays empty when absent, and the conflict update copies that too: a change without a parent
    // clears the stored one.
    std::optional<std::string> parent_id = data.take_string("parent_uid");
    std::string sort_key = data.take_sort_key();
    conn.execute(
        fmt::format("INSERT INTO {0}extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, sort_key, "
        "updated_at, version, deleted, server_seq)\n"
        "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, ?10)\n"
        "                 ON CONFLICT(id) DO UPDATE SET extension_id = excluded.extension_id,\n"
        "                   record_type = excluded.record_type, parent_id = excluded.parent_id,\n"
        "                   data = excluded.data, sort_key = excluded.sort_key,\n"
        "                   updated_at = excluded.updated_at, version = excluded.version,\n"
        "                   deleted = 0, server_seq = excluded.server_seq\n"
        "                 WHERE {0}extension_documents.workspace_id = excluded.workspace_id",
                    prefix),
        change.entity_id, scope, extension_id, record_type, parent_id, data.text(), sort_key, change.updated_at,
        change.version, change.server_seq);
}

}  // namespace

// The result points at static text and does not depend on the argument's lifetime. A type without
// a route is not refused here but logged and answered as collections; a pulled change of such a
// type that gets as far as the upserts meets the throw there. The push side uses this lookup as
// well.
std::string_view table_for_entity_type(std::string_view entity_type) {
    for (const auto& route : kRoutes) {
        if (route.entity_type == entity_type) return route.table;
    }
    log::error(kLogTarget, "sync: unwired entity type {} routed to collections", entity_type);
    return "collections";
}

namespace {
// The prefix also selects the outbox, so a prefixed copy of the tables needs an outbox of its own.
// EXISTS yields one row in every case, which is why query_one fits.
bool has_pending(Connection& conn, std::string_view prefix, std::string_view scope, std::string_view entity_type,
                 std::string_view entity_id) {
    return conn.query_one<bool>(
        fmt::format("SELECT EXISTS(SELECT 1 FROM {}outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3)",
                    prefix),
        scope, entity_type, entity_id);
}
}  // namespace

bool entity_has_pending(Connection& conn, std::string_view scope, std::string_view entity_type,
                        std::string_view entity_id) {
    return has_pending(conn, "", scope, entity_type, entity_id);
}

void stage_vault_incoming(Connection& conn, std::string_view item_id, std::string_view source, bool deleted,
                          std::string_view payload, const std::optional<std::string>& vault_id, std::int64_t version,
                          std::optional<std::int64_t> server_seq, std::int64_t updated_at) {
    // The empty prefix means the live table; the push side comes through here to stage merged
    // vault answers.
    stage_incoming(conn, "", item_id, source, deleted, payload, vault_id, version, server_seq, updated_at);
}

void mark_workspace_migrated(Connection& conn, std::string_view workspace_id) {
    // On a key conflict the old row is replaced, so migrated_at becomes the time of the last call.
    conn.execute(
        "INSERT OR REPLACE INTO workspace_migrations (workspace_id, schema_version, migrated_at)\n"
        "         VALUES (?1, 1, ?2)",
        workspace_id, now_or_zero());
}

ApplyOutcome apply_remote_change(Connection& conn, std::string_view scope, const RemoteChange& change) {
    return apply_remote_change_to(conn, "", scope, change);
}

ApplyOutcome apply_remote_change_to(Connection& conn, std::string_view prefix, std::string_view scope,
                                    const RemoteChange& change) {
    std::string routed_type = change.entity_type;
    RowData data(change.data);
    // One wire type stands for two local ones. It has to be resolved first, since the pending
    // check, the staleness check and the upsert all go by the local type. The kind "folder" leads
    // to schema_folders, anything else to schema_items, and taking the member keeps it out of the
    // stored data.
    if (change.entity_type == "schema_nodes") {
        bool folder = data.take_string("kind") == "folder";
        routed_type = folder ? "schema_folders" : "schema_items";
    }

    // Vault records are merged by the vault itself from the staged rows, so
    // a queued local edit does not hold them back.
    if (routed_type != kVaultRecords &&
        has_pending(conn, prefix, scope, routed_type, row_key(routed_type, scope, change))) {
        return ApplyOutcome::Pending;
    }
    // Comes after the pending check, so a change that is both held back and old answers Pending
    // and stops the cursor. A change without a sequence number cannot be compared and goes on to
    // be written.
    if (change.server_seq && is_stale(conn, prefix, routed_type, scope, change)) return ApplyOutcome::Stale;

    // Comes before the check for deletions, because the staged row carries the deleted flag itself
    // and the vault acts on it.
    if (routed_type == kVaultRecords) {
        stage_pulled_vault_record(conn, prefix, change);
        return ApplyOutcome::Applied;
    }
    // Rows are never deleted by a remote change: a tombstone keeps the row.
    if (change.deleted) {
        write_tombstone(conn, prefix, routed_type, scope, change);
        return ApplyOutcome::Applied;
    }
    if (routed_type == kWorkspaces) {
        upsert_workspace(conn, prefix, scope, change);
    } else if (routed_type == "collections" || routed_type == "environments" || routed_type == "schema_folders" ||
               routed_type == "schema_items") {
        upsert_generic(conn, prefix, table_for_entity_type(routed_type), scope, change, std::move(data));
    } else if (routed_type == "requests") {
        upsert_request(conn, prefix, scope, change, std::move(data));
    } else if (routed_type == "variable_scopes") {
        upsert_variable_scope(conn, prefix, scope, change);
    } else if (routed_type == "extension_documents") {
        upsert_extension_document(conn, prefix, scope, change, std::move(data));
    } else {
        // Leaves apply_pull_page before the cursor is stored, so the cursor does not move past a
        // change that could not be written.
        throw Error("unknown entity type from wire: " + routed_type);
    }
    return ApplyOutcome::Applied;
}

void apply_next_change(Connection& conn, std::string_view scope, const RemoteChange& change, AppliedPage& page) {
    ApplyOutcome outcome = apply_remote_change(conn, scope, change);
    // One id per applied change, so a record changed twice in a page is listed twice. Stale and
    // held-back changes are not listed.
    if (outcome == ApplyOutcome::Applied) page.entity_ids.push_back(change.entity_id);
    if (outcome == ApplyOutcome::Pending) page.held_back = true;
    // Once a change is held back the cursor stays before it, so the next
    // pull asks for it again.
    if (outcome != ApplyOutcome::Pending && !page.held_back && change.server_seq) {
        // From cursor 10, with 11 applied, 12 held back and 13 applied, the cursor ends at 11.
        // Change 13 is written all the same; when it comes again it is found stale. Stale changes
        // move the cursor too, and the maximum keeps it from going back when a page is not in
        // order.
        page.cursor = std::max(page.cursor, *change.server_seq);
    }
}

AppliedPage apply_remote_changes(Connection& conn, std::string_view scope, std::int64_t start_cursor,
                                 const std::vector<RemoteChange>& changes) {
    AppliedPage page;
    // An empty page therefore answers the cursor it was given.
    page.cursor = start_cursor;
    for (const auto& change : changes) apply_next_change(conn, scope, change, page);
    return page;
}

AppliedChanges apply_pull_page(Connection& conn, std::string_view scope, std::int64_t sent_cursor,
                               const std::vector<RemoteChange>& changes) {
    AppliedPage page = apply_remote_changes(conn, scope, sent_cursor, changes);
    // Stored even when it did not move, and only after the changes, so an exception among them
    // leaves the old cursor.
    set_pull_cursor(conn, scope, kCloudTarget, page.cursor);
    return {std::move(page.entity_ids), page.held_back};
}

// Checks that no numbers are missing between the cursor and the changes. With 20 stored, a lowest
// number of 21 joins on and 18 overlaps, which is fine because stale changes are dropped; 23
// fails, as 21 and 22 may exist. Changes without numbers are passed over, and if none has one,
// lowest stays 0 and a stored cursor of 0 or more passes.
bool continues_cursor(std::int64_t stored, const std::vector<RemoteChange>& changes) {
    std::int64_t lowest = 0;
    bool any = false;
    for (const auto& change : changes) {
        if (!change.server_seq) continue;
        lowest = any ? std::min(lowest, *change.server_seq) : *change.server_seq;
        any = true;
    }
    // Wider arithmetic: stored + 1 must not overflow at the 64-bit maximum.
    return static_cast<__int128>(stored) + 1 >= static_cast<__int128>(lowest);
}

AppliedChanges apply_pulled_changes_at_cursor(Connection& conn, std::string_view scope, std::string_view target,
                                              const std::vector<RemoteChange>& changes) {
    std::int64_t stored = read_pull_cursor(conn, scope, target);
    // On a gap nothing is written and the answer has its held-back flag set. The cursor stays
    // before the gap, so a pull from there can still fetch what is missing.
    if (!continues_cursor(stored, changes)) return {{}, true};
    AppliedPage page = apply_remote_changes(conn, scope, stored, changes);
    // Written only on progress, unlike in apply_pull_page: stale changes or ones held back at the
    // start leave the stored state untouched.
    if (page.cursor > stored) set_pull_cursor(conn, scope, target, page.cursor);
    return {std::move(page.entity_ids), page.held_back};
}

}  // namespace zolvet::sync
