/*
 * Copies rows of one table out of local_src into the account database and builds the object each
 * row's outbox entry will carry. For every pending id, merge_into reads the row as cells, rewrites
 * its id, its reference columns and the ids inside its payload through the RekeyPlan, inserts it,
 * and derives the entry's fields from the rewritten cells. The plan must already hold every
 * pending id and local_src must be attached. The caller owns the transaction, so after an
 * exception the rows inserted earlier are its to roll back.
 */
#include "sync/handoff/merge_into.h"

#include <cmath>
#include <optional>
#include <variant>

#include "core/error.h"
#include "sync/handoff/cells.h"

namespace zolvet::handoff {

namespace {

// JSON has no NaN or infinity, so a non-finite number becomes null, as does a cell that is neither
// integer, double nor text.
Json json_view(const Cell& cell) {
    if (const auto* i = std::get_if<std::int64_t>(&cell)) return *i;
    if (const auto* d = std::get_if<double>(&cell)) return std::isfinite(*d) ? Json(*d) : Json(nullptr);
    if (const auto* s = std::get_if<std::string>(&cell)) return *s;
    return nullptr;
}

std::string string_or_empty(const Json& view, std::string_view key) {
    auto it = view.find(key);
    return it != view.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The shape depends on the table: a workspace carries only its name, a variable scope wraps its
// whole payload under "variables", and the other tables use the payload object itself, with {}
// standing in for a payload that is not an object.
Json fields_object(std::string_view table, const Json& view, const Json& data) {
    if (table == "workspaces") {
        Json out = Json::object();
        out["name"] = string_or_empty(view, "name");
        return out;
    }
    if (table == "variable_scopes") {
        Json out = Json::object();
        out["variables"] = data;
        out["scope"] = string_or_empty(view, "scope");
        return out;
    }
    Json out = data.is_object() ? data : Json::object();
    // Column values go in after the payload's own keys and so replace payload keys of the same
    // name. parent_uid is left out when the row has no parent.
    if (table == "extension_documents") {
        out["extension_id"] = string_or_empty(view, "extension_id");
        out["record_type"] = string_or_empty(view, "record_type");
        if (auto it = view.find("parent_id"); it != view.end() && it->is_string()) out["parent_uid"] = *it;
        out["sort_key"] = string_or_empty(view, "sort_key");
    }
    return out;
}

}  // namespace

std::vector<std::string_view> reference_columns(std::string_view table) {
    if (table == "workspaces") return {};
    if (table == "requests") return {"workspace_id", "collection_id"};
    if (table == "extension_documents") return {"workspace_id", "parent_id"};
    return {"workspace_id"};
}

std::vector<MergedRow> merge_into(sync::Connection& conn, std::string_view table,
                                  const std::vector<std::string>& pending, const sync::RekeyPlan& plan,
                                  std::string_view personal_scope) {
    // One column list drives the SELECT, the INSERT and the cells, so index i means the same
    // column in all three. With columns id, name, data the placeholders are "?1, ?2, ?3".
    const std::vector<std::string> columns = table_columns(conn, table);
    if (columns.empty()) throw Error("merge_into: table " + std::string(table) + " has no columns");
    std::string column_text;
    std::string placeholders;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) column_text += ", ", placeholders += ", ";
        column_text += columns[i];
        placeholders += "?" + std::to_string(i + 1);
    }
    const auto refs = reference_columns(table);
    const bool documents = table == "extension_documents";
    auto read = conn.prepare("SELECT " + column_text + " FROM local_src." + std::string(table) + " WHERE id = ?1");
    auto write = conn.prepare("INSERT INTO " + std::string(table) + " (" + column_text + ") VALUES (" +
                              placeholders + ")");

    std::vector<MergedRow> out;
    out.reserve(pending.size());
    for (const auto& old_id : pending) {
        auto planned = plan.ids.find(old_id);
        // An unplanned id stops the merge: an id made up here would be unknown to the rows that
        // refer to this one.
        if (planned == plan.ids.end()) {
            throw Error("merge_into: " + std::string(table) + " row " + old_id + " was never planned");
        }
        const std::string& new_id = planned->second;
        read.reset();
        read.bind(1, old_id);
        if (!read.step()) throw sync::SqliteError(101, "Query returned no rows");
        std::vector<Cell> cells = read_cells(read, static_cast<int>(columns.size()));
        read.reset();

        Json data = nullptr;
        // A row without a rewritten workspace_id, such as a workspace itself, is its own outbox
        // scope; the reference branch below replaces this value for the others.
        std::string row_workspace = new_id;
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const std::string& name = columns[i];
            Cell& cell = cells[i];
            if (name == "id") {
                cell = new_id;
            } else if (name == "version") {
                cell = std::int64_t{1};
            } else if (name == "server_seq") {
                cell = std::monostate{};
            } else if (name == "data") {
                auto* text = std::get_if<std::string>(&cell);
                // A payload that is not text is copied as it is, and `data` stays null for the
                // fields object.
                if (!text) continue;
                Json parsed = parse_data(*text);
                // Unchanged payloads keep their exact text; only a payload
                // that names a re-keyed row is written anew.
                if (names_planned_id(parsed, plan)) {
                    Json remapped = sync::remap_json_ids(parsed, plan);
                    cell = to_compact(remapped);
                    data = std::move(remapped);
                } else {
                    data = std::move(parsed);
                }
            } else if (std::find(refs.begin(), refs.end(), name) != refs.end()) {
                std::optional<std::string> old;
                if (auto* text = std::get_if<std::string>(&cell)) old = *text;
                std::optional<std::string> result;
                // The signed-out scope is a fixed name, not the id of a row, so it is swapped for
                // the account's scope here instead of being looked up in the plan.
                if (documents && name == "workspace_id" && old == sync::kPersonalLocalScope) {
                    result = std::string(personal_scope);
                } else {
                    result = sync::planned_parent_id(plan, old);
                }
                if (result) {
                    if (name == "workspace_id") row_workspace = *result;
                    cell = std::move(*result);
                } else {
                    cell = std::monostate{};
                }
            }
        }
        try {
            for (std::size_t i = 0; i < cells.size(); ++i) bind_cell(write, static_cast<int>(i + 1), cells[i]);
            write.run();
        } catch (const sync::SqliteError& e) {
            throw Error("merge_into: " + std::string(table) + " insert failed: " + e.what());
        }
        write.reset();

        // The fields object reads names, scopes and sort keys from the view;
        // the payload itself comes from `data`, so its text is left out.
        Json view = Json::object();
        // The cells are already rewritten at this point, so parent_uid names the parent's new id.
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (columns[i] != "data") view[columns[i]] = json_view(cells[i]);
        }
        out.push_back(MergedRow{new_id, row_workspace, fields_object(table, view, data)});
    }
    return out;
}

}  // namespace zolvet::handoff
