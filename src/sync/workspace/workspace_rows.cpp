/*
 * Brings stored rows in line with a complete list of wanted rows, writing only where something
 * differs. Rows are compared by id: unknown ids are inserted, changed ones updated with their
 * version raised, and missing ones flagged as deleted but kept. Variable scopes follow the same
 * idea for a single row per scope. When queueing is on, an outbox entry follows the row write it
 * describes and carries the version from before that write, or none for a new or revived row.
 * Nothing here opens a transaction, so an error halfway leaves the earlier writes for the caller's
 * transaction to undo.
 */
#include "sync/workspace/workspace_rows.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_lenient.h"
#include "core/uuid.h"
#include "sync/workspace/outbox.h"
#include "sync/db/sort_key.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {
namespace {

// A live row as it stood before this call. Its version becomes the base version of the outbox
// entry, and its parent is empty both for a null collection and for tables without that column.
struct StoredRow {
    std::string data_text;  // parsed only when it differs from the incoming text
    std::string sort_key;
    std::int64_t version = 0;
    std::optional<std::string> parent;
};

// Decides the shape of the SELECT and UPDATE texts and, with them, the parameter positions, so all
// of these have to change together.
bool has_parent_column(RowTable table) { return table == RowTable::Requests; }

// A system clock set before the epoch yields 0 instead of a negative timestamp.
std::int64_t clock_ms() { return std::max<std::int64_t>(now_ms(), 0); }

// Rethrows a database failure of one row write with the table and the step.
[[noreturn]] void fail(std::string_view table, std::string_view step, const SqliteError& e) {
    throw Error(fmt::format("{} {} failed: {}", table, step, e.text()));
}

}  // namespace

std::string compact_json(const Json& value) {
    try {
        return to_compact(value);
    } catch (const Json::exception& e) {
        // A value that cannot be written is the caller's fault, not the
        // database's: answer it as a plain failure.
        throw Error(e.what());
    }
}

// The result is spliced into SQL text, since a table name cannot be a bound parameter; taking it
// from the enum keeps it within this fixed set. The return after the switch covers values outside
// the enumerators.
std::string_view table_name(RowTable table) {
    switch (table) {
    case RowTable::Collections: return "collections";
    case RowTable::Requests: return "requests";
    case RowTable::Environments: return "environments";
    case RowTable::SchemaFolders: return "schema_folders";
    case RowTable::SchemaItems: return "schema_items";
    }
    return "collections";
}

Json parse_stored_json(std::string_view text) {
    std::optional<Json> value = parse_lenient(text);
    return value ? std::move(*value) : Json();
}

// Example: with A, B and C live and a list of B unchanged, C edited and D new, B is skipped if its
// sort key also stands, C is updated, D is inserted and A is tombstoned, so the result is 3.
std::int64_t upsert_workspace_rows(Connection& conn, RowTable table, std::string_view workspace_id,
                                   const std::vector<WorkspaceRow>& rows, Queue queue) {
    const std::string_view name = table_name(table);
    const bool with_parent = has_parent_column(table);

    // 1. The live rows, in read order (tombstones are issued in this order).
    std::unordered_map<std::string, StoredRow> live;
    // The map iterates in arbitrary order, so the ids are also kept in the order the query
    // returned them.
    std::vector<std::string> live_order;
    {
        auto st = conn.prepare(with_parent
                                   ? fmt::format("SELECT id, data, sort_key, version, collection_id FROM {} "
                                                 "WHERE workspace_id = ?1 AND deleted = 0",
                                                 name)
                                   : fmt::format("SELECT id, data, sort_key, version FROM {} "
                                                 "WHERE workspace_id = ?1 AND deleted = 0",
                                                 name));
        st.bind(1, workspace_id);
        while (st.step()) {
            StoredRow row;
            row.data_text = st.column_text(1);
            row.sort_key = st.column_text(2);
            row.version = st.column_int64(3);
            if (with_parent && !st.column_is_null(4)) row.parent = st.column_text(4);
            std::string id = st.column_text(0);
            live_order.push_back(id);
            live.emplace(std::move(id), std::move(row));
        }
    }

    // 2. New sort keys: keep what already stands in order when the list
    // continues stored rows, else spread fresh keys evenly.
    std::unordered_map<std::string, std::string> new_keys;
    // An empty list needs no keys. The write loop then does nothing and the last step tombstones
    // every live row.
    if (!rows.empty()) {
        // One known id is enough to count as a continuation. Only a list made up wholly of ids
        // that are not live gets fresh keys throughout.
        bool continues = std::any_of(rows.begin(), rows.end(), [&](const WorkspaceRow& r) { return live.count(r.id) > 0; });
        if (continues) {
            std::vector<SortItem> items;
            items.reserve(rows.size());
            for (const auto& r : rows) {
                auto it = live.find(r.id);
                // A row without a live counterpart goes in without a key, which marks it as
                // needing one between its neighbours.
                items.push_back(SortItem{r.id, it == live.end() ? std::nullopt : std::optional<std::string>(it->second.sort_key)});
            }
            for (auto& [id, key] : rekey_sort_order(items)) new_keys[id] = std::move(key);
        } else {
            auto keys = evenly_spaced_keys(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) new_keys[rows[i].id] = keys[i];
        }
    }

    // 3. One timestamp for every row this call writes.
    const std::int64_t now = clock_ms();

    // Each statement is prepared once and reset for every row. The workspace condition stays in
    // the WHERE clause although the id was already read from this workspace.
    auto update = conn.prepare(
        with_parent ? fmt::format("UPDATE {} SET data = ?1, sort_key = ?2, updated_at = ?3, collection_id = ?4, "
                                  "version = version + 1, deleted = 0 WHERE id = ?5 AND workspace_id = ?6",
                                  name)
                    : fmt::format("UPDATE {} SET data = ?1, sort_key = ?2, updated_at = ?3, "
                                  "version = version + 1, deleted = 0 WHERE id = ?4 AND workspace_id = ?5",
                                  name));
    // The conflict branch only revives or rewrites a row of this workspace;
    // a row of another workspace under the same id is left alone and the
    // write is refused below.
    auto insert = conn.prepare(fmt::format(
        "INSERT INTO {0} (id, workspace_id, data, sort_key, updated_at, version, deleted, server_seq) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 1, 0, NULL) ON CONFLICT(id) DO UPDATE SET data = excluded.data, "
        "sort_key = excluded.sort_key, updated_at = excluded.updated_at, deleted = 0, version = {0}.version + 1 "
        "WHERE {0}.workspace_id = excluded.workspace_id",
        name));
    // Prepared only for the requests table, because naming collection_id on a table without that
    // column would fail at preparation.
    std::optional<Statement> insert_with_parent;
    if (with_parent) {
        insert_with_parent.emplace(conn.prepare(fmt::format(
            "INSERT INTO {0} (id, workspace_id, data, sort_key, updated_at, version, deleted, server_seq, "
            "collection_id) VALUES (?1, ?2, ?3, ?4, ?5, 1, 0, NULL, ?6) ON CONFLICT(id) DO UPDATE SET "
            "data = excluded.data, sort_key = excluded.sort_key, collection_id = excluded.collection_id, "
            "updated_at = excluded.updated_at, deleted = 0, version = {0}.version + 1 "
            "WHERE {0}.workspace_id = excluded.workspace_id",
            name)));
    }

    OutboxAppender outbox(conn);
    std::int64_t written = 0;
    std::unordered_set<std::string> seen;
    seen.reserve(rows.size());
    for (const auto& row : rows) {
        // The key worked out above comes first, then the stored key of a live row, and the default
        // only when neither exists.
        const std::string key = [&]() -> std::string {
            if (auto k = new_keys.find(row.id); k != new_keys.end()) return k->second;
            if (auto s = live.find(row.id); s != live.end()) return s->second.sort_key;
            return std::string(kDefaultSortKey);
        }();
        // Has to happen before the unchanged-row shortcut below. Otherwise a row that needs no
        // write would look missing and be tombstoned at the end.
        seen.insert(row.id);

        // For tables without a collection column a supplied parent is dropped, so it neither
        // counts as a change nor reaches a statement.
        const std::optional<std::string> parent = with_parent ? row.parent : std::nullopt;
        auto stored = live.find(row.id);
        // Only live rows were loaded, so a tombstoned id misses here and takes the insert path,
        // where the conflict clause revives it and raises its version.
        if (stored != live.end()) {
            const StoredRow& old = stored->second;
            // Equal compact texts are equal values; only a differing text
            // needs parsing (member order, or a real change).
            const std::string text = compact_json(row.data);
            // Stays empty while the texts match, which spares parsing for the common unchanged
            // row.
            std::optional<Json> old_data;
            bool data_same = text == old.data_text;
            if (!data_same) {
                old_data = parse_stored_json(old.data_text);
                data_same = json_equal(*old_data, row.data);
            }
            const bool parent_same = !with_parent || old.parent == parent;
            // Data, parent and sort key must all match to skip the row. It then keeps its version
            // and timestamp and is not counted.
            if (data_same && parent_same && old.sort_key == key) continue;
            try {
                update.reset();
                update.bind(1, text);
                update.bind(2, key);
                update.bind(3, now);
                // The parent takes position 4 when there is one, moving the id and workspace from
                // 4 and 5 to 5 and 6, as in the two UPDATE texts.
                int next = 4;
                if (with_parent) {
                    if (parent) update.bind(next, *parent);
                    else update.bind(next, kNull);
                    ++next;
                }
                update.bind(next, row.id);
                update.bind(next + 1, workspace_id);
                update.run();
            } catch (const SqliteError& e) {
                fail(name, "update", e);
            }
            // A row that only moved has a new sort key but the same data and parent. It is
            // rewritten and counted, yet no outbox entry is queued for it.
            if (queue == Queue::Yes && !(data_same && parent_same)) {
                // Still unparsed when the texts were equal and only the parent changed.
                if (!old_data) old_data = parse_stored_json(old.data_text);
                // The version passed is the one read at the start. A row stored at version 4 is
                // now at 5, and its entry names 4 as the base.
                outbox.append(workspace_id, name, row.id, "upsert", field_delta(old_data, row.data),
                                    old.version);
            }
        } else {
            // A request without a collection uses the plain insert, which has no sixth parameter.
            // The condition on the sixth bind below must stay the same as this one.
            Statement& st = (with_parent && parent) ? *insert_with_parent : insert;
            try {
                st.reset();
                st.bind(1, row.id);
                st.bind(2, workspace_id);
                st.bind(3, compact_json(row.data));
                st.bind(4, key);
                st.bind(5, now);
                if (with_parent && parent) st.bind(6, *parent);
                st.run();
            } catch (const SqliteError& e) {
                fail(name, "insert", e);
            }
            // When the id belongs to another workspace, the conflict clause's WHERE is false and
            // SQLite changes nothing without raising an error, so the change count is the only
            // sign. It has to be read before another write on this connection replaces it.
            if (conn.changes() == 0) {
                throw Error(fmt::format("{} insert failed: row {} belongs to another workspace", name, row.id));
            }
            if (queue == Queue::Yes) {
                // With no old value the delta is taken against nothing, and the missing base
                // version marks the row as new. Revived rows are queued the same way.
                outbox.append(workspace_id, name, row.id, "upsert", field_delta(std::nullopt, row.data),
                                    std::nullopt);
            }
        }
        ++written;
    }

    // 5. Whatever the list no longer holds becomes a tombstone.
    auto tombstone = conn.prepare(fmt::format(
        "UPDATE {} SET deleted = 1, updated_at = ?1, version = version + 1 WHERE id = ?2 AND workspace_id = ?3",
        name));
    // The data of a removed row stays in place; only its flag, timestamp and version change.
    for (const auto& id : live_order) {
        if (seen.count(id)) continue;
        try {
            tombstone.reset();
            tombstone.bind(1, now);
            tombstone.bind(2, id);
            tombstone.bind(3, workspace_id);
            tombstone.run();
        } catch (const SqliteError& e) {
            fail(name, "tombstone", e);
        }
        if (queue == Queue::Yes) {
            // The lookup cannot miss, because every id in live_order was also put into the map.
            outbox.append(workspace_id, name, id, "delete", Json(), live.at(id).version);
        }
        ++written;
    }
    return written;
}

// Example: stored [x] and incoming [] becomes [] normally, but stays [x] with KeepNonEmpty::Yes.
// An equal value on a live row writes nothing and queues nothing.
void write_variable_scope(Connection& conn, std::string_view workspace_id, std::string_view scope,
                          const Json& value, KeepNonEmpty keep_nonempty, Queue queue) {
    struct Stored {
        std::string id;
        Json data;
        std::int64_t version = 0;
        bool deleted = false;
    };
    // Unlike the row tables, this query also finds a deleted row. It must, because the insert
    // below builds a fixed id and would collide with the tombstone instead of reviving it.
    std::optional<Stored> stored;
    {
        auto st = conn.prepare("SELECT id, data, version, deleted FROM variable_scopes WHERE workspace_id = ?1 AND scope = ?2");
        st.bind(1, workspace_id);
        st.bind(2, scope);
        if (st.step()) {
            stored = Stored{st.column_text(0), parse_stored_json(st.column_text(1)), st.column_int64(2),
                            st.column_int64(3) != 0};
        }
    }
    // An empty array, null and an object all count as having nothing to keep.
    const bool new_is_nonempty_array = value.is_array() && !value.empty();
    // The entry carries the whole list under "variables" and never a difference between two lists.
    // As a lambda it is built only when an entry is really queued.
    auto fields = [&] {
        Json f = Json::object();
        f["set"] = Json::object({{"variables", value}});
        f["unset"] = Json::array();
        return f;
    };

    if (stored) {
        // The stored data is checked whether or not the row is deleted, so with KeepNonEmpty a
        // tombstone holding a non-empty list also stays as it is.
        if (keep_nonempty == KeepNonEmpty::Yes && stored->data.is_array() && !stored->data.empty() &&
            !new_is_nonempty_array) {
            return;
        }
        // A tombstone is not what the workspace shows, so an equal value
        // still has to bring it back; otherwise the save would read back empty.
        if (!stored->deleted && json_equal(stored->data, value)) return;
        try {
            auto st = conn.prepare(
                "UPDATE variable_scopes SET data = ?1, updated_at = ?2, version = version + 1, deleted = 0 "
                "WHERE id = ?3");
            st.bind(1, compact_json(value));
            st.bind(2, clock_ms());
            st.bind(3, stored->id);
            st.run();
        } catch (const SqliteError& e) {
            throw Error("variable_scopes update failed: " + e.text());
        }
        if (queue == Queue::Yes) {
            // A revived row is new to the cloud: no base version.
            append_outbox_entry(conn, workspace_id, "variable_scopes", stored->id, "upsert", fields(),
                                stored->deleted ? std::nullopt : std::optional<std::int64_t>(stored->version));
        }
        return;
    }

    // Without a stored row there is nothing to clear, so an empty or non-array value creates none.
    if (!new_is_nonempty_array) return;
    // The id is derived, not random: scope "global" in workspace "w1" always gives "vs-global-w1".
    const std::string id = fmt::format("vs-{}-{}", scope, workspace_id);
    try {
        auto st = conn.prepare(
            "INSERT INTO variable_scopes (id, workspace_id, scope, data, updated_at, version, deleted, server_seq) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 1, 0, NULL)");
        st.bind(1, id);
        st.bind(2, workspace_id);
        st.bind(3, scope);
        st.bind(4, compact_json(value));
        st.bind(5, clock_ms());
        st.run();
    } catch (const SqliteError& e) {
        throw Error("variable_scopes insert failed: " + e.text());
    }
    if (queue == Queue::Yes) append_outbox_entry(conn, workspace_id, "variable_scopes", id, "upsert", fields(), std::nullopt);
}

// {"id": 7} returns "7" and keeps the number in the record. {"id": ""} and {"id": null} get a new
// id written in, so a second call returns the same one.
std::string ensure_record_id(Json& record) {
    if (record.is_object()) {
        auto it = record.find("id");
        if (it != record.end()) {
            if (it->is_number()) return to_compact(*it);
            if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
        }
        std::string id = new_uuid_v7();
        record["id"] = id;  // replaces in place, or appends at the end
        return id;
    }
    // A record that is not an object has nowhere to store the id. Another call would produce a
    // different one, so the caller has to keep this result.
    return new_uuid_v7();
}

std::int64_t count_live_rows(Connection& conn, RowTable table, std::string_view workspace_id) {
    auto st = conn.prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE workspace_id = ?1 AND deleted = 0", table_name(table)));
    st.bind(1, workspace_id);
    // COUNT(*) without grouping yields exactly one row, even for an empty table, so the step
    // result needs no check.
    st.step();
    return st.column_int64(0);
}

}  // namespace zolvet::sync
