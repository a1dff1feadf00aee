/*
 * Builds one SELECT over the live rows of an extension and turns them into a JSON array. Both
 * listings share the same selection code, so they return the same rows in the same order and
 * differ in what they make of the data column: one returns its members, the other a revision
 * computed from it. The placeholder numbers in the text and the order of the binds both depend on
 * which filters are set, so they must be changed together.
 */
#include "sync/records/records_query.h"

#include <vector>

#include "sync/db/sqlite.h"
#include "sync/records/records_store.h"

namespace zolvet::sync {
namespace {

// The WHERE clause and its parameters for one selection; values are always
// bound, the text only ever grows by fixed fragments.
std::string select_text(std::string_view columns, const RecordFilter& filter) {
    std::string sql = "SELECT ";
    sql += columns;
    sql += " FROM extension_documents\n         WHERE workspace_id = ?1 AND extension_id = ?2 AND deleted = 0";
    if (filter.record_type) sql += " AND record_type = ?3";
    if (filter.scope_id) {
        // A row whose data is not JSON is simply no member of the set:
        // json_extract alone would fail the whole query on it.
        sql += filter.record_type
                   ? " AND (id = ?4 OR CASE WHEN json_valid(data) THEN json_extract(data, '$.scope_id') END = ?4)"
                   : " AND (id = ?3 OR CASE WHEN json_valid(data) THEN json_extract(data, '$.scope_id') END = ?3)";
    }
    // The id settles the order of rows that share a sort key, such as those saved with the default
    // one.
    sql += " ORDER BY sort_key, id";
    return sql;
}

Statement prepare_selection(Connection& conn, std::string_view columns, const RecordFilter& filter) {
    Statement st = conn.prepare(select_text(columns, filter));
    // The index advances only for filters that are present, which keeps it in step with the
    // numbers in select_text.
    int index = 1;
    st.bind(index++, filter.workspace_id);
    st.bind(index++, filter.extension_id);
    if (filter.record_type) st.bind(index++, *filter.record_type);
    if (filter.scope_id) st.bind(index++, *filter.scope_id);
    return st;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json list_records(Connection& conn, const RecordFilter& filter) {
    struct Row {
        std::string id, record_type;
        std::optional<std::string> parent_id;
        std::string sort_key, data;
    };
    std::vector<Row> rows;
    {
        Statement st = prepare_selection(conn, "id, record_type, parent_id, sort_key, data", filter);
        while (st.step()) {
            rows.push_back({st.column_text(0), st.column_text(1), st.get<std::optional<std::string>>(2), st.column_text(3),
                            st.column_text(4)});
        }
    }
    Json out = Json::array();
    for (auto& row : rows) {
        auto parsed = try_parse_strict(row.data, kStoredValueLimits);
        // Data that does not parse or is no object, such as [1,2], does not drop the row; it is
        // listed with the four column members alone.
        Json record = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
        // Set after the data, so the columns win over data members of the same name.
        record["id"] = std::move(row.id);
        record["record_type"] = std::move(row.record_type);
        record["parent_id"] = optional_text(row.parent_id);
        record["sort_key"] = std::move(row.sort_key);
        out.push_back(std::move(record));
    }
    return out;
}

Json list_records_meta(Connection& conn, const RecordFilter& filter) {
    Json out = Json::array();
    Statement st = prepare_selection(conn, "id, record_type, parent_id, sort_key, updated_at, data", filter);
    while (st.step()) {
        auto parsed = try_parse_strict(st.column_text(5), kStoredValueLimits);
        Json meta = Json::object();
        meta["id"] = st.column_text(0);
        meta["record_type"] = st.column_text(1);
        meta["parent_id"] = optional_text(st.get<std::optional<std::string>>(2));
        meta["sort_key"] = st.column_text(3);
        meta["updated_at"] = st.column_int64(4);
        // Computed from any parsed value, not just objects, and in the same way as the check in
        // cas_upsert_record, so a caller can hand it back there as the expected revision.
        meta["rev"] = parsed ? record_rev(*parsed) : std::string();
        out.push_back(std::move(meta));
    }
    return out;
}

}  // namespace zolvet::sync
