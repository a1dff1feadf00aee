/*
 * Answers, by reading alone, what must be known before a hand-off: how many local rows could be
 * brought over, whether there are any, whether the account file holds more than bookkeeping, and
 * whether an earlier hand-off left entries. The count and the yes/no test share one rule: a row is
 * a candidate when it is live locally, its id is not settled for its table in the ledger, and the
 * account has no live row with that id. Both load the ledger from the two databases first and then
 * walk kHandoffTables.
 */
#include "sync/handoff/offer.h"

#include <map>
#include <string>

#include "sync/db/paths.h"
#include "sync/handoff/ledger.h"
#include "sync/handoff/terms.h"

namespace zolvet::handoff {

namespace {

Json offer_state(std::string_view state) {
    Json out = Json::object();
    out["state"] = state;
    return out;
}

// SQLite converts on reading, so a NULL would come back as 0 and the text "12" as 12; checking the
// stored type first turns such a value into an error.
std::int64_t integer_column(const sync::Statement& st, int index) {
    if (st.column_type(index) != sync::ColumnType::Integer) {
        throw Error("Invalid column type at index: " + std::to_string(index) + ", name: " + st.column_name(index) +
                    " (not an integer)");
    }
    return st.column_int64(index);
}

// Tombstones are left out, so a row deleted in the account does not keep a live local row of the
// same id from being counted.
std::map<std::string, std::int64_t, std::less<>> live_versions(sync::Connection& conn, std::string_view table) {
    auto st = conn.prepare("SELECT id, updated_at FROM " + std::string(table) + " WHERE deleted = 0");
    std::map<std::string, std::int64_t, std::less<>> out;
    while (st.step()) out.emplace(text_column(st, 0), integer_column(st, 1));
    return out;
}

// Each database is reached through its own connection, so neither needs a schema prefix, unlike
// the attached file in take_premerge_snapshot.
HandoffLedger ledger_of(sync::Connection& local, sync::Connection& account, std::string_view account_id) {
    return load_handoff_ledger(LedgerSource{&local, ""}, LedgerSource{&account, ""}, account_id);
}

}  // namespace

Json offer_not_signed_in() { return offer_state("NotSignedIn"); }
Json offer_declined() { return offer_state("Declined"); }
Json offer_nothing() { return offer_state("NothingToOffer"); }
Json offer_count(std::uint64_t count) {
    Json out = offer_state("Offered");
    out["local_only_count"] = count;
    return out;
}

std::uint64_t count_handoff_candidates(sync::Connection& local, sync::Connection& account,
                                       std::string_view account_id) {
    const HandoffLedger ledger = ledger_of(local, account, account_id);
    std::uint64_t total = 0;
    for (std::string_view table : kHandoffTables) {
        const IdSet excluded = settled_ids(ledger, table);
        // One table at a time: both maps are released before the next.
        const auto local_rows = live_versions(local, table);
        const auto account_rows = live_versions(account, table);
        // With live local ids a, b and c, where a is settled and b is live in the account, only c
        // adds to the total.
        for (const auto& [id, updated_at] : local_rows) {
            if (!excluded.count(id) && !account_rows.count(id)) ++total;
        }
    }
    return total;
}

// A failed check answers false at once; true is reached only after the last table proves empty.
// The queries have no deleted filter, so a single tombstone already makes the database non-empty.
bool account_db_is_empty(sync::Connection& conn, std::string_view account_id) {
    for (std::size_t t = 0; t < kWorkspaceTableCount; ++t) {
        if (conn.query_one<std::int64_t>("SELECT COUNT(*) FROM " + std::string(kHandoffTables[t])) > 0) return false;
    }
    if (conn.query_one<std::int64_t>("SELECT COUNT(*) FROM extension_documents WHERE workspace_id = ?1",
                                     personal_scope(account_id)) > 0) {
        return false;
    }
    if (conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM vault_meta WHERE workspace_id = ?1)",
                             "vault:" + std::string(account_id))) {
        return false;
    }
    // Deleting the file would take everything in it along: documents of
    // other scopes, unpushed outbox entries, preferences, vault rows, caught
    // mail. Only a file holding nothing but bookkeeping counts as empty, and
    // an encrypted one never does (its key sidecar would stay behind). The
    // copies a cut cloud download left hold only what the cloud and the live
    // tables still have.
    const auto path = conn.file_path();
    if (!path.empty() && sync::sidecar_exists(path)) return false;
    std::vector<std::string> tables;
    {
        // An underscore is a wildcard in LIKE, hence the escapes: without them, names that merely
        // resemble the prefixes would be skipped and their rows overlooked.
        auto st = conn.prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
            "AND name NOT LIKE 'bootstrap\\_stage\\_%' ESCAPE '\\' "
            "AND name NOT IN ('schema_migrations', 'sync_state', 'chat_message_cache') ORDER BY name");
        while (st.step()) tables.push_back(st.column_text(0));
    }
    for (const auto& table : tables) {
        std::string sql = "SELECT EXISTS(SELECT 1 FROM " + sync::sql_quote_identifier(table);
        // 14 is the length of 'local_handoff_': the key local_handoff_declined is passed over,
        // while a key without that prefix makes the file non-empty. The number has to change
        // together with the prefix.
        if (table == "device_prefs") sql += " WHERE substr(key, 1, 14) <> 'local_handoff_'";
        sql += ")";
        if (conn.query_one<bool>(sql)) return false;
    }
    return true;
}

bool has_personal_local_docs(sync::Connection& conn) {
    return conn.query_one<bool>(
        "SELECT EXISTS(SELECT 1 FROM extension_documents WHERE workspace_id = 'personal:local')");
}

bool has_handoff_candidates(sync::Connection& local, sync::Connection& account, std::string_view account_id) {
    const HandoffLedger ledger = ledger_of(local, account, account_id);
    for (std::string_view table : kHandoffTables) {
        const IdSet settled = settled_ids(ledger, table);
        const std::string sql = "SELECT id FROM " + std::string(table) + " WHERE deleted = 0";
        IdSet in_account;
        {
            auto st = account.prepare(sql);
            while (st.step()) in_account.insert(text_column(st, 0));
        }
        auto st = local.prepare(sql);
        // The first candidate ends the search, so later tables are not read; updated_at plays no
        // part here, while the count reads and type-checks it.
        while (st.step()) {
            std::string id = text_column(st, 0);
            if (!settled.count(id) && !in_account.count(id)) return true;
        }
    }
    return false;
}

bool ledger_has_entries(sync::Connection& local, sync::Connection& account, std::string_view account_id) {
    const HandoffLedger ledger = ledger_of(local, account, account_id);
    if (!ledger.js_claimed.empty()) return true;
    // A table's entry with no ids in it is not an adoption, so each set is looked into.
    for (const auto& [table, ids] : ledger.adopted) {
        if (!ids.empty()) return true;
    }
    return false;
}

}  // namespace zolvet::handoff
