/*
 * Converts between one JSON snapshot of a workspace and its rows, and clears those rows. Import
 * pulls the requests out of their collections into rows of their own, and load_workspace_snapshot
 * groups them back by collection id. import_rows and delete_rows open no transaction; the public
 * functions wrap them, and replace_workspace_snapshot runs the delete and then the import inside
 * one. The queue option is handed down to the row writers and decides in import_name whether an
 * outbox entry is added. Device preferences and the migration marker are written without an outbox
 * entry.
 */
#include "sync/workspace/snapshot.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/error.h"
#include "sync/workspace/outbox.h"
#include "sync/db/scope_generation.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {
namespace {

std::int64_t clock_ms() { return std::max<std::int64_t>(now_ms(), 0); }

// nullptr means an absent key or a value that is no object. A member holding JSON null still gives
// a pointer, so callers that need a certain type test for it. The pointer reaches into the
// argument and is good while that object stays unchanged.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Rows keep the order of the array. The third member, which holds the collection id for requests,
// stays empty here.
std::vector<WorkspaceRow> settle_rows(const Json& elements) {
    std::vector<WorkspaceRow> rows;
    rows.reserve(elements.size());
    for (const auto& element : elements) {
        Json data = element;
        std::string id = ensure_record_id(data);
        rows.push_back(WorkspaceRow{std::move(id), std::move(data), std::nullopt});
    }
    return rows;
}

// Three cases: no stored row inserts one, a different name updates it, and an equal name writes
// and queues nothing, which keeps a repeated import from raising the version.
void import_name(Connection& conn, std::string_view workspace_id, const std::string& name, Queue queue) {
    std::optional<std::pair<std::string, std::int64_t>> stored;
    {
        auto st = conn.prepare("SELECT name, version FROM workspaces WHERE id = ?1");
        st.bind(1, workspace_id);
        if (st.step()) stored.emplace(st.column_text(0), st.column_int64(1));
    }
    Json fields = Json::object();
    fields["set"] = Json::object({{"name", name}});
    fields["unset"] = Json::array();
    if (!stored) {
        auto st = conn.prepare("INSERT INTO workspaces (id, name, updated_at) VALUES (?1, ?2, ?3)");
        st.bind(1, workspace_id);
        st.bind(2, name);
        st.bind(3, clock_ms());
        st.run();
        if (queue == Queue::Yes) append_outbox_entry(conn, workspace_id, "workspaces", workspace_id, "upsert", fields, std::nullopt);
    } else if (stored->first != name) {
        auto st = conn.prepare("UPDATE workspaces SET name = ?1, updated_at = ?2, version = version + 1 WHERE id = ?3");
        st.bind(1, name);
        st.bind(2, clock_ms());
        st.bind(3, workspace_id);
        st.run();
        // The base version is the one read before the update: with version 4 stored, the row moves
        // to 5 and the entry carries 4.
        if (queue == Queue::Yes) append_outbox_entry(conn, workspace_id, "workspaces", workspace_id, "upsert", fields, stored->second);
    }
}

// The import's work without a transaction of its own.
void import_rows(Connection& conn, std::string_view workspace_id, const Json& snapshot, ImportOptions options) {
    const bool skip = options.skip_empty_arrays;

    // Json::empty() is false for every string, so the text itself is asked:
    // an empty name keeps the stored one and creates no workspace row.
    if (const Json* name = member(snapshot, "workspaceName");
        name && name->is_string() && !name->get_ref<const std::string&>().empty()) {
        import_name(conn, workspace_id, name->get<std::string>(), options.queue);
    }

    if (const Json* collections = member(snapshot, "collections"); collections && collections->is_array()) {
        // With skip set, an empty list counts as no information when live rows exist: [] over
        // three live collections leaves both collections and requests untouched. When no
        // collection is live, or skip is off, the empty lists go on to the row writer.
        if (!(skip && collections->empty() && count_live_rows(conn, RowTable::Collections, workspace_id) > 0)) {
            std::vector<WorkspaceRow> cols;
            std::vector<WorkspaceRow> requests;
            cols.reserve(collections->size());
            for (const auto& element : *collections) {
                Json data = element;
                Json reqs = Json::array();
                // A collection "c1" with requests "r1" and "r2" becomes one collection row without
                // the "requests" member and two request rows carrying "c1". The member is erased
                // whatever its type, so the stored collection does not hold a second copy of its
                // requests.
                if (data.is_object()) {
                    auto it = data.find("requests");
                    if (it != data.end()) {
                        if (it->is_array()) reqs = std::move(*it);
                        data.erase(it);
                    }
                }
                // Settled before the loop, since each request row takes a copy of this id. It is
                // moved into the collection's own row after the loop, when no request needs it any
                // more.
                std::string col_id = ensure_record_id(data);
                for (auto& request : reqs) {
                    std::string req_id = ensure_record_id(request);
                    requests.push_back(WorkspaceRow{std::move(req_id), std::move(request), col_id});
                }
                cols.push_back(WorkspaceRow{std::move(col_id), std::move(data), std::nullopt});
            }
            upsert_workspace_rows(conn, RowTable::Collections, workspace_id, cols, options.queue);
            upsert_workspace_rows(conn, RowTable::Requests, workspace_id, requests, options.queue);
        }
    }

    if (const Json* envs = member(snapshot, "environments"); envs && envs->is_array()) {
        if (!(skip && envs->empty() && count_live_rows(conn, RowTable::Environments, workspace_id) > 0)) {
            upsert_workspace_rows(conn, RowTable::Environments, workspace_id, settle_rows(*envs), options.queue);
        }
    }

    const KeepNonEmpty keep = skip ? KeepNonEmpty::Yes : KeepNonEmpty::No;
    if (const Json* v = member(snapshot, "globalVariables")) write_variable_scope(conn, workspace_id, "global", *v, keep, options.queue);
    if (const Json* v = member(snapshot, "workspaceVariables")) write_variable_scope(conn, workspace_id, "workspace", *v, keep, options.queue);

    if (const Json* schemas = member(snapshot, "schemas"); schemas && schemas->is_object()) {
        static const Json kEmpty = Json::array();
        const Json* folders = member(*schemas, "folders");
        const Json* items = member(*schemas, "items");
        // A list that is missing or not an array is read as empty. Both arms are existing objects,
        // so the references copy nothing, and the static kEmpty outlives them.
        const Json& f = folders && folders->is_array() ? *folders : kEmpty;
        const Json& i = items && items->is_array() ? *items : kEmpty;
        bool keep_both = false;
        // Folders and items are judged together. If both come in empty and either table has live
        // rows, neither is touched; if one list has elements, both are written, the empty one
        // included.
        if (skip && f.empty() && i.empty()) {
            keep_both = count_live_rows(conn, RowTable::SchemaFolders, workspace_id) +
                            count_live_rows(conn, RowTable::SchemaItems, workspace_id) > 0;
        }
        if (!keep_both) {
            upsert_workspace_rows(conn, RowTable::SchemaFolders, workspace_id, settle_rows(f), options.queue);
            upsert_workspace_rows(conn, RowTable::SchemaItems, workspace_id, settle_rows(i), options.queue);
        }
    }

    // An absent or null selection leaves the stored preference alone. A string is stored as it is
    // and other values as their JSON text, so 7 is stored as "7".
    if (const Json* selected = member(snapshot, "selectedEnvironmentId"); selected && !selected->is_null()) {
        write_device_pref(conn, workspace_id, "selectedEnvironmentId",
                          selected->is_string() ? selected->get<std::string>() : compact_json(*selected));
    }
}

// Expects the caller to hold a transaction, since the tables are cleared one statement at a time.
// Partial keeps the sync state, device preferences, migration marker and extension documents,
// while the outbox is emptied in both scopes.
void delete_rows(Connection& conn, std::string_view workspace_id, DeleteScope scope) {
    // A list being written into the scope in slices must not store its
    // cursor over the rows removed here.
    raise_scope_generation(workspace_id);
    auto run = [&](const std::string& sql) {
        auto st = conn.prepare(sql);
        st.bind(1, workspace_id);
        st.run();
    };
    for (std::string_view table : {"collections", "requests", "environments", "variable_scopes", "schema_folders", "schema_items"}) {
        run(fmt::format("DELETE FROM {} WHERE workspace_id = ?1", table));
    }
    // Keyed by id rather than workspace_id, so it cannot join the loop above.
    run("DELETE FROM workspaces WHERE id = ?1");
    run("DELETE FROM outbox WHERE workspace_id = ?1");
    if (scope == DeleteScope::Everything) {
        for (std::string_view table : {"extension_documents", "sync_state", "device_prefs", "workspace_migrations"}) {
            run(fmt::format("DELETE FROM {} WHERE workspace_id = ?1", table));
        }
    } else {
        run("UPDATE extension_documents SET server_seq = NULL WHERE workspace_id = ?1");
    }
}

// Live rows' data of one table in list order.
std::vector<Json> read_live_data(Connection& conn, std::string_view table, std::string_view workspace_id) {
    // The id settles ties in sort_key, so rows with equal keys still load in a stable order.
    auto st = conn.prepare(fmt::format("SELECT data FROM {} WHERE workspace_id = ?1 AND deleted = 0 ORDER BY sort_key, id", table));
    st.bind(1, workspace_id);
    std::vector<Json> out;
    while (st.step()) out.push_back(parse_stored_json(st.column_text(0)));
    return out;
}

// Gives the id as text for the lookup among the requests' collection_id values: a number 7 becomes
// "7", and a missing id or one of another type becomes an empty string.
std::string collection_key(const Json& collection) {
    auto it = collection.find("id");
    if (it == collection.end()) return "";
    if (it->is_number()) return to_compact(*it);
    if (it->is_string()) return it->get<std::string>();
    return "";
}

}  // namespace

void import_workspace_snapshot(Connection& conn, std::string_view workspace_id, const Json& snapshot,
                               ImportOptions options) {
    JoinedTransaction tx(conn);
    import_rows(conn, workspace_id, snapshot, options);
    tx.commit();
}

void delete_workspace_rows(Connection& conn, std::string_view workspace_id, DeleteScope scope) {
    JoinedTransaction tx(conn);
    delete_rows(conn, workspace_id, scope);
    tx.commit();
}

void replace_workspace_snapshot(Connection& conn, std::string_view workspace_id, const Json& snapshot) {
    Transaction tx(conn);
    // The delete comes first; the other way round it would take the freshly imported rows and
    // their outbox entries with it.
    delete_rows(conn, workspace_id, DeleteScope::Partial);
    import_rows(conn, workspace_id, snapshot, ImportOptions{});
    tx.commit();
}

// The result has the same members whether or not the workspace has rows: absent text becomes an
// empty string and absent lists become empty arrays.
Json load_workspace_snapshot(Connection& conn, std::string_view workspace_id) {
    std::string name;
    {
        auto st = conn.prepare("SELECT name FROM workspaces WHERE id = ?1");
        st.bind(1, workspace_id);
        if (st.step()) name = st.column_text(0);
    }

    std::unordered_map<std::string, Json> requests_by_collection;
    {
        auto st = conn.prepare(
            "SELECT collection_id, data FROM requests WHERE workspace_id = ?1 AND deleted = 0 ORDER BY sort_key, id");
        st.bind(1, workspace_id);
        while (st.step()) {
            auto& group = requests_by_collection[st.column_text(0)];
            // A new map entry starts as JSON null and is made an array on first use. Rows arrive
            // in list order, so each group keeps it.
            if (group.is_null()) group = Json::array();
            group.push_back(parse_stored_json(st.column_text(1)));
        }
    }
    Json collections = Json::array();
    // Where each group went: two collections naming the same id both get it.
    std::unordered_map<std::string, std::size_t> attached;
    for (auto& collection : read_live_data(conn, "collections", workspace_id)) {
        if (collection.is_object()) {
            std::string key = collection_key(collection);
            // The first collection with an id takes the group by move and records the index it is
            // about to get; a later one with the same id copies the list from the output. For two
            // collections "c1" at positions 0 and 1, attached holds 0 and the second copies from
            // collections[0]. A live request whose collection is not found here does not appear in
            // the result.
            if (auto seen = attached.find(key); seen != attached.end()) {
                collection["requests"] = collections[seen->second]["requests"];
            } else if (auto group = requests_by_collection.find(key); group != requests_by_collection.end()) {
                collection["requests"] = std::move(group->second);
                attached.emplace(std::move(key), collections.size());
            } else {
                collection["requests"] = Json::array();
            }
        }
        collections.push_back(std::move(collection));
    }

    std::string selected;
    {
        auto st = conn.prepare("SELECT value FROM device_prefs WHERE workspace_id = ?1 AND key = 'selectedEnvironmentId'");
        st.bind(1, workspace_id);
        if (st.step() && !st.column_is_null(0)) selected = st.column_text(0);
    }

    auto scope_value = [&](std::string_view scope) {
        auto st = conn.prepare("SELECT data FROM variable_scopes WHERE workspace_id = ?1 AND scope = ?2 AND deleted = 0");
        st.bind(1, workspace_id);
        st.bind(2, scope);
        return st.step() ? parse_stored_json(st.column_text(0)) : Json::array();
    };
    Json global = scope_value("global");
    Json workspace = scope_value("workspace");

    Json environments = Json::array();
    for (auto& e : read_live_data(conn, "environments", workspace_id)) environments.push_back(std::move(e));
    Json folders = Json::array();
    for (auto& e : read_live_data(conn, "schema_folders", workspace_id)) folders.push_back(std::move(e));
    Json items = Json::array();
    for (auto& e : read_live_data(conn, "schema_items", workspace_id)) items.push_back(std::move(e));

    Json out = Json::object();
    // Fixed here; import_rows does not store the version of the incoming snapshot.
    out["version"] = 1;
    out["workspaceName"] = std::move(name);
    out["collections"] = std::move(collections);
    out["globalVariables"] = std::move(global);
    out["workspaceVariables"] = std::move(workspace);
    out["environments"] = std::move(environments);
    out["selectedEnvironmentId"] = std::move(selected);
    Json schemas = Json::object();
    schemas["folders"] = std::move(folders);
    schemas["items"] = std::move(items);
    out["schemas"] = std::move(schemas);
    return out;
}

std::optional<std::string> read_device_pref(Connection& conn, std::string_view workspace_id, std::string_view key) {
    auto st = conn.prepare("SELECT value FROM device_prefs WHERE workspace_id = ?1 AND key = ?2");
    st.bind(1, workspace_id);
    st.bind(2, key);
    // A missing row and a NULL value both read as nullopt, while an empty string is returned as a
    // value.
    if (!st.step() || st.column_is_null(0)) return std::nullopt;
    return st.column_text(0);
}

void write_device_pref(Connection& conn, std::string_view workspace_id, std::string_view key,
                       const std::optional<std::string>& value) {
    // nullopt removes the row, so a later read gives nullopt again.
    if (!value) {
        auto st = conn.prepare("DELETE FROM device_prefs WHERE workspace_id = ?1 AND key = ?2");
        st.bind(1, workspace_id);
        st.bind(2, key);
        st.run();
        return;
    }
    auto st = conn.prepare(
        "INSERT INTO device_prefs (workspace_id, key, value) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(workspace_id, key) DO UPDATE SET value = excluded.value");
    st.bind(1, workspace_id);
    st.bind(2, key);
    st.bind(3, *value);
    st.run();
}

bool is_workspace_migrated(Connection& conn, std::string_view workspace_id) {
    // EXISTS gives one row holding 0 or 1 even for an unknown workspace, so the step result needs
    // no check.
    auto st = conn.prepare("SELECT EXISTS(SELECT 1 FROM workspace_migrations WHERE workspace_id = ?1)");
    st.bind(1, workspace_id);
    st.step();
    return st.column_int64(0) != 0;
}

void write_migration_marker(Connection& conn, std::string_view workspace_id) {
    auto st = conn.prepare("INSERT OR REPLACE INTO workspace_migrations (workspace_id, schema_version, migrated_at) VALUES (?1, 1, ?2)");
    st.bind(1, workspace_id);
    st.bind(2, clock_ms());
    st.run();
}

}  // namespace zolvet::sync
