/*
 * Carries SQLite cells through a variant whose active alternative is the storage class, so a value
 * that was read can be bound again, compared or printed without changing class. The other helpers
 * list a table's columns and search JSON payloads for ids that a re-key plan would replace. Text
 * that does not parse becomes JSON null, which names no id.
 */
#include "sync/handoff/cells.h"

#include <cstring>

#include "core/utf8.h"

namespace zolvet::handoff {

std::vector<Cell> read_cells(const sync::Statement& st, int count) {
    std::vector<Cell> cells;
    cells.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // The class is asked for each cell, not each column, because SQLite lets rows of one table
        // store different classes in the same column.
        switch (st.column_type(i)) {
            case sync::ColumnType::Integer: cells.emplace_back(st.column_int64(i)); break;
            case sync::ColumnType::Float: cells.emplace_back(st.column_double(i)); break;
            case sync::ColumnType::Text: cells.emplace_back(st.column_text(i)); break;
            case sync::ColumnType::Blob: cells.emplace_back(st.column_blob(i)); break;
            case sync::ColumnType::Null: cells.emplace_back(std::monostate{}); break;
        }
    }
    return cells;
}

void bind_cell(sync::Statement& st, int index, const Cell& cell) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                st.bind(index, sync::kNull);
            } else if constexpr (std::is_same_v<T, std::vector<std::byte>>) {
                st.bind(index, std::span<const std::byte>(v));
            } else {
                st.bind(index, v);
            }
        },
        cell);
}

bool same_cell(const Cell& a, const Cell& b) {
    // The class is compared first, so Integer 1 and Real 1.0 differ although SQL would call them
    // equal.
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<double>(&a)) return *x == std::get<double>(b);  // NaN never matches
    return a == b;
}

std::string describe_cell(const Cell& cell) {
    if (std::holds_alternative<std::monostate>(cell)) return "Null";
    if (const auto* i = std::get_if<std::int64_t>(&cell)) return "Integer(" + std::to_string(*i) + ")";
    if (const auto* d = std::get_if<double>(&cell)) return "Real(" + to_compact(Json(*d)) + ")";
    // SQLite does not check that stored text is valid UTF-8, hence the lossy conversion for
    // messages.
    if (const auto* s = std::get_if<std::string>(&cell)) return "Text(" + utf8_lossy(*s) + ")";
    std::string out = "Blob([";
    const auto& bytes = std::get<std::vector<std::byte>>(cell);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned>(bytes[i]));
    }
    return out + "])";
}

std::vector<std::string> table_columns(sync::Connection& conn, std::string_view table) {
    auto st = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.column_text(1));
    return out;
}

Json parse_data(std::string_view text) {
    auto parsed = try_parse_strict(text);
    return parsed ? std::move(*parsed) : Json(nullptr);
}

bool names_planned_id(const Json& value, const sync::RekeyPlan& plan) {
    if (value.is_string()) return plan.ids.find(value.get_ref<const std::string&>()) != plan.ids.end();
    if (value.is_array() || value.is_object()) {
        // Iterating over an object visits its values, not its member names. With "x" planned,
        // {"a":["x"]} is a hit and {"x":1} is not.
        for (const auto& member : value) {
            if (names_planned_id(member, plan)) return true;
        }
    }
    return false;
}

}  // namespace zolvet::handoff
