/*
 * Rebuilds, from marker rows in device_prefs and from the workspace tables, which local ids need
 * no further hand-off. load_handoff_ledger gathers it in one pass: adoptions from one or two
 * databases, then claims, then the rows lying inside claimed workspaces. is_settled and
 * settled_ids work on that in-memory result alone, so markers written after the load do not show
 * in them.
 */
#include "sync/handoff/ledger.h"

#include "core/error.h"
#include "sync/handoff/terms.h"

namespace zolvet::handoff {

namespace {

std::string_view type_name(sync::ColumnType type) {
    switch (type) {
        case sync::ColumnType::Integer: return "Integer";
        case sync::ColumnType::Float: return "Real";
        case sync::ColumnType::Text: return "Text";
        case sync::ColumnType::Blob: return "Blob";
        case sync::ColumnType::Null: return "Null";
    }
    // Reached only by a value outside the enumerators, which C++ allows an enum to hold.
    return "Null";
}

}  // namespace

// The storage class is checked before the read, so an integer or null id stops with an error
// instead of entering the ledger as converted text.
std::string text_column(const sync::Statement& st, int index) {
    const auto type = st.column_type(index);
    if (type != sync::ColumnType::Text) {
        throw Error("Invalid column type " + std::string(type_name(type)) + " at index: " + std::to_string(index) +
                    ", name: " + st.column_name(index));
    }
    return st.column_text(index);
}

std::vector<std::pair<std::string, std::string>> read_prefixed_prefs(sync::Connection& conn, std::string_view schema,
                                                                     std::string_view account_id,
                                                                     std::string_view key_prefix) {
    // The schema is pasted in because SQL cannot bind a name, and it must bring its own dot.
    // Comparing substr rather than using LIKE keeps "_" and "%" in the prefix from acting as
    // wildcards.
    auto st = conn.prepare("SELECT key, value FROM " + std::string(schema) +
                           "device_prefs\n    WHERE workspace_id = ?1 AND substr(key, 1, length(?2)) = ?2");
    st.bind_all(personal_scope(account_id), key_prefix);
    std::vector<std::pair<std::string, std::string>> out;
    while (st.step()) {
        std::string key = st.column_text(0);
        // substr counts characters; the byte test is the one that decides.
        if (key.compare(0, key_prefix.size(), key_prefix) != 0) continue;
        out.emplace_back(key.substr(key_prefix.size()), st.column_text(1));
    }
    return out;
}

std::map<std::string, IdMap, std::less<>> load_adoption_ledger(sync::Connection& conn, std::string_view schema,
                                                               std::string_view account_id) {
    std::map<std::string, IdMap, std::less<>> adopted;
    for (auto& [rest, value] : read_prefixed_prefs(conn, schema, account_id, kAdoptedPrefPrefix)) {
        const auto colon = rest.find(':');
        if (colon == std::string::npos) continue;
        // "docs:a:b" is filed under table "docs" with local id "a:b".
        adopted[rest.substr(0, colon)][rest.substr(colon + 1)] = std::move(value);
    }
    return adopted;
}

HandoffLedger load_handoff_ledger(const LedgerSource& first, const std::optional<LedgerSource>& second,
                                  std::string_view account_id) {
    HandoffLedger ledger;
    ledger.adopted = load_adoption_ledger(*first.conn, first.prefix, account_id);
    if (second) {
        for (auto& [table, ids] : load_adoption_ledger(*second->conn, second->prefix, account_id)) {
            auto& into = ledger.adopted[table];
            // Merged id by id, so adoptions that only the first source knows survive in a table
            // both have.
            for (auto& [local, adopted] : ids) into[local] = std::move(adopted);
        }
    }
    auto claims = read_prefixed_prefs(*first.conn, first.prefix, account_id, kJsClaimPrefPrefix);
    for (auto& [workspace, adopted_as] : claims) ledger.js_claimed[workspace] = std::move(adopted_as);
    if (ledger.js_claimed.empty()) return ledger;
    for (std::size_t t = 0; t < kWorkspaceTableCount; ++t) {
        const std::string table(kHandoffTables[t]);
        // The first table holds the workspaces themselves, so a claim matches its own id there;
        // rows elsewhere point to it through workspace_id.
        const std::string_view column = t == 0 ? "id" : "workspace_id";
        auto st = first.conn->prepare("SELECT id FROM " + first.prefix + table + " WHERE " + std::string(column) +
                                      " = ?1");
        IdSet ids;
        for (const auto& [workspace, adopted_as] : ledger.js_claimed) {
            // SQLite refuses a new binding on a statement that has been stepped and not reset.
            st.reset();
            st.bind(1, workspace);
            while (st.step()) ids.insert(text_column(st, 0));
        }
        if (!ids.empty()) ledger.claimed_rows.emplace(table, std::move(ids));
    }
    return ledger;
}

bool is_settled(const HandoffLedger& ledger, std::string_view table, std::string_view id) {
    if (auto it = ledger.adopted.find(table); it != ledger.adopted.end() && it->second.count(id)) return true;
    if (auto it = ledger.claimed_rows.find(table); it != ledger.claimed_rows.end() && it->second.count(id)) return true;
    return false;
}

// Collects the local ids, not the account's; one both adopted and claimed appears once.
IdSet settled_ids(const HandoffLedger& ledger, std::string_view table) {
    IdSet out;
    if (auto it = ledger.adopted.find(table); it != ledger.adopted.end()) {
        for (const auto& [local, adopted] : it->second) out.insert(local);
    }
    if (auto it = ledger.claimed_rows.find(table); it != ledger.claimed_rows.end()) {
        out.insert(it->second.begin(), it->second.end());
    }
    return out;
}

}  // namespace zolvet::handoff
