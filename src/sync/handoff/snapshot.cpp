/*
 * Records which ids each hand-off table of the account holds, along with the ledger's adoptions
 * and claimed rows, for verify_merge to compare against later. It has to run before the merge,
 * since ids or markers the merge adds would otherwise pass for older ones.
 */
#include "sync/handoff/snapshot.h"

#include "sync/handoff/terms.h"

namespace zolvet::handoff {

namespace {

IdSet all_ids(sync::Connection& conn, std::string_view table) {
    auto st = conn.prepare("SELECT id FROM " + std::string(table));
    IdSet ids;
    while (st.step()) ids.insert(text_column(st, 0));
    return ids;
}

}  // namespace

PreMergeSnapshot take_premerge_snapshot(const std::filesystem::path& account_db,
                                        const std::filesystem::path& local_db, std::string_view account_id) {
    sync::Connection conn = sync::Connection::open(account_db);
    PreMergeSnapshot snap;
    for (std::size_t t = 0; t < kWorkspaceTableCount; ++t) {
        snap.existing.emplace(std::string(kHandoffTables[t]), all_ids(conn, kHandoffTables[t]));
    }
    snap.existing_documents = all_ids(conn, kDocumentsTable);
    conn.execute("ATTACH DATABASE ?1 AS local_pre", path_text_lossy(local_db));
    HandoffLedger ledger = load_handoff_ledger(LedgerSource{&conn, "local_pre."}, LedgerSource{&conn, ""}, account_id);
    // Cached statements may still refer to local_pre, so they are dropped before the detach, which
    // SQLite refuses while the attached database is in use.
    conn.clear_statement_cache();
    try {
        conn.execute_batch("DETACH DATABASE local_pre");
    } catch (const std::exception&) {
        // Closing the connection ends the attachment all the same.
    }
    snap.adopted = std::move(ledger.adopted);
    snap.claimed_rows = std::move(ledger.claimed_rows);
    return snap;
}

}  // namespace zolvet::handoff
