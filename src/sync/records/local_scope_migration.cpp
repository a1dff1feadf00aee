/*
 * Re-keys the rows of "personal:local" and carries them, with their outbox entries, into another
 * scope. The rows are first read into memory, then a RekeyPlan is filled for all of them, and only
 * then do the updates start, each translating old ids through that plan. Record rows change first,
 * then the scope ids inside their data, then references in queued changes, and last the queued
 * entries' own id and scope. The order matters because the later steps find their targets by the
 * new record ids or by the old scope.
 */
#include "sync/records/local_scope_migration.h"

#include <vector>

#include "core/error.h"
#include "core/uuid.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {

namespace {

constexpr std::string_view kBodySuffix = "::body";

// A row as it was before any update. The later passes need the old ids from here, since the table
// no longer holds them once the rows are re-keyed.
struct LocalRow {
    std::string id;
    std::optional<std::string> parent_id;
    std::optional<std::string> scope_id;  // data's "scope_id" when it is a JSON string
};

std::vector<LocalRow> collect_local_rows(Connection& conn) {
    // json_valid comes first because SQLite's JSON functions raise an error on malformed text;
    // such a row yields NULL and so an empty scope_id. All rows are fetched before anything is
    // written, so no update disturbs a running SELECT.
    Statement st = conn.prepare(
        "SELECT id, parent_id,\n"
        "       CASE WHEN json_valid(data) AND json_type(data, '$.scope_id') = 'text'\n"
        "            THEN json_extract(data, '$.scope_id') END\n"
        "  FROM extension_documents WHERE workspace_id = 'personal:local'");
    std::vector<LocalRow> rows;
    while (st.step()) {
        rows.push_back(LocalRow{st.get<std::string>(0), st.get<std::optional<std::string>>(1),
                                st.get<std::optional<std::string>>(2)});
    }
    return rows;
}

// The reference points into the plan's map and stays valid while the entry exists; later
// insertions into a std::map do not move it.
const std::string& new_id_of(const RekeyPlan& plan, std::string_view old_id) {
    auto it = plan.ids.find(old_id);
    if (it == plan.ids.end()) throw Error("re-key plan has no new id for " + std::string(old_id));
    return it->second;
}

// Rewrites the references held by queued record changes. It finds them by
// their scope, so it must run before the entries leave "personal:local".
void remap_queued_references(Connection& conn, const std::vector<LocalRow>& rows, const RekeyPlan& plan) {
    for (const auto& row : rows) {
        // The paths come from this fixed list and may be spliced into the SQL, while the ids are
        // bound. With A planned as X, {"set":{"parent_uid":"A"}} becomes
        // {"set":{"parent_uid":"X"}}; an entry without the member extracts NULL and does not
        // match.
        for (std::string_view path : {"$.set.parent_uid", "$.set.scope_id"}) {
            std::string sql = "UPDATE outbox SET fields = json_set(fields, '" + std::string(path) +
                              "', ?1)\n"
                              " WHERE workspace_id = 'personal:local'\n"
                              "   AND entity_type = 'extension_documents'\n"
                              "   AND json_valid(fields)\n"
                              "   AND json_extract(fields, '" +
                              std::string(path) + "') = ?2";
            conn.execute(sql, new_id_of(plan, row.id), row.id);
        }
    }
}

}  // namespace

// Asking twice gives the same answer, so the order of rows is irrelevant: if "A::body" comes
// first, A is planned as X on the way and the result is "X::body"; A itself later finds X.
std::string planned_id(std::string_view id, RekeyPlan& plan) {
    if (auto it = plan.ids.find(id); it != plan.ids.end()) return it->second;
    std::string fresh;
    // The length test must come first, as the subtraction would wrap around for an id shorter than
    // the suffix.
    if (id.size() >= kBodySuffix.size() && id.substr(id.size() - kBodySuffix.size()) == kBodySuffix) {
        fresh = planned_id(id.substr(0, id.size() - kBodySuffix.size()), plan) + std::string(kBodySuffix);
    } else {
        fresh = new_uuid_v4();
    }
    plan.ids.emplace(std::string(id), fresh);
    return fresh;
}

// Rebuilds arrays and objects level by level and leaves the input untouched. With A planned as X,
// {"A":["A","see A",1]} becomes {"A":["X","see A",1]}.
Json remap_json_ids(const Json& value, const RekeyPlan& plan) {
    if (value.is_string()) {
        auto it = plan.ids.find(value.get_ref<const std::string&>());
        return it == plan.ids.end() ? value : Json(it->second);
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(remap_json_ids(element, plan));
        return out;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [name, member] : value.items()) out[name] = remap_json_ids(member, plan);
        return out;
    }
    return value;
}

std::optional<std::string> planned_parent_id(const RekeyPlan& plan, const std::optional<std::string>& parent_id) {
    if (!parent_id) return std::nullopt;
    // Membership in `moving` decides, not an entry in `ids`: planning "B::body" also plans B, yet
    // if B is not among the moved records, a parent B must stay as it is.
    if (!plan.moving.contains(*parent_id)) return parent_id;
    return new_id_of(plan, *parent_id);
}

std::uint64_t migrate_personal_local_scope(Connection& conn, std::string_view to_scope) {
    if (to_scope == kPersonalLocalScope) return 0;
    std::vector<LocalRow> rows = collect_local_rows(conn);

    RekeyPlan plan;
    // The plan has to be complete before the first update, because a child may be listed ahead of
    // its parent.
    for (const auto& row : rows) {
        planned_id(row.id, plan);
        plan.moving.insert(row.id);
    }

    // The row is found by its old id and takes its new id, parent and scope in one statement.
    // Version 1 without a server seq drops the sync state it had under the old id.
    for (const auto& row : rows) {
        conn.execute(
            "UPDATE extension_documents\n"
            "   SET id = ?1, parent_id = ?2, workspace_id = ?3, server_seq = NULL, version = 1\n"
            " WHERE id = ?4 AND workspace_id = 'personal:local'",
            new_id_of(plan, row.id), planned_parent_id(plan, row.parent_id), to_scope, row.id);
    }
    for (const auto& row : rows) {
        // A scope id naming a record outside the move keeps its value. The rows already carry
        // their new ids here, so the update addresses them by those. json_set meets valid JSON
        // only, since scope_id is filled for nothing else.
        if (!row.scope_id || !plan.moving.contains(*row.scope_id)) continue;
        conn.execute("UPDATE extension_documents SET data = json_set(data, '$.scope_id', ?1) WHERE id = ?2",
                     new_id_of(plan, *row.scope_id), new_id_of(plan, row.id));
    }
    remap_queued_references(conn, rows, plan);
    // Comes after the reference rewrite, which would no longer find these entries once they have
    // left the old scope.
    for (const auto& row : rows) {
        conn.execute(
            "UPDATE outbox SET entity_id = ?1, workspace_id = ?2\n"
            " WHERE workspace_id = 'personal:local' AND entity_id = ?3",
            new_id_of(plan, row.id), to_scope, row.id);
    }
    // Entries that name no collected record (the queued delete of a record
    // purged since) go along too, so nothing stays behind in a scope no
    // sync task serves.
    conn.execute("UPDATE outbox SET workspace_id = ?1 WHERE workspace_id = 'personal:local'", to_scope);
    // Counts records, not outbox entries: with no rows but a leftover queued delete the answer is
    // 0, although the entry has moved.
    return rows.size();
}

}  // namespace zolvet::sync
