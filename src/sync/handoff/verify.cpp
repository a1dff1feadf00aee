/*
 * Proves a finished merge by reading the account file again with the local file attached beside
 * it. verify_merge runs the integrity check, loads the ledger as it stands now, and then goes
 * table by table: ids from the snapshot must still exist, each local row must have been held
 * before or adopted now, and each new copy must equal its local row once the expected re-keying is
 * applied. The snapshot has to come from before the merge, because the difference between its
 * ledger and the present one tells which rows this merge copied.
 */
#include "sync/handoff/verify.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/utf8.h"
#include "sync/handoff/cells.h"
#include "sync/handoff/merge_into.h"
#include "sync/handoff/terms.h"
#include "sync/records/local_scope_migration.h"

namespace zolvet::handoff {

namespace {

constexpr std::string_view kBody = "::body";

bool ends_with_body(std::string_view s) {
    return s.size() >= kBody.size() && s.substr(s.size() - kBody.size()) == kBody;
}

// The pointer leads into the map itself, so it holds only as long as the map lives and keeps that
// entry; null means the key is absent.
template <class M>
const typename M::mapped_type* find_in(const M& map, std::string_view key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// Ids in messages are shown as text even when their bytes are not UTF-8.
std::string shown(std::string_view text) { return utf8_lossy(text); }

}  // namespace

IdMap verification_id_map(const HandoffLedger& ledger) {
    IdMap map;
    for (const auto& [table, ids] : ledger.adopted) {
        for (const auto& [local, adopted] : ids) map[local] = adopted;
    }
    for (const auto& [local, adopted_as] : ledger.js_claimed) map[local] = adopted_as;
    // The pairs are copied out because the loop below adds to the map, and entries added on the
    // way should not be visited themselves.
    std::vector<std::pair<std::string, std::string>> pairs(map.begin(), map.end());
    for (auto [k, v] : pairs) {
        // Both sides must carry the suffix, and it is cut from both: "a::body" -> "x::body" also
        // yields "a" -> "x". The loop repeats for a doubled suffix, and a pair already in the map
        // is kept over a derived one.
        while (ends_with_body(k) && ends_with_body(v)) {
            k.resize(k.size() - kBody.size());
            v.resize(v.size() - kBody.size());
            if (!map.count(k)) map.emplace(k, v);
        }
    }
    return map;
}

void verify_merge(const std::filesystem::path& account_db, const std::filesystem::path& local_db,
                  const PreMergeSnapshot& snapshot, std::string_view account_id) {
    sync::Connection conn = sync::Connection::open(account_db);
    {
        auto st = conn.prepare_uncached("PRAGMA integrity_check");
        // An intact database answers with the single row "ok"; no row at all leaves the text empty
        // and fails the check too.
        std::string answer = st.step() ? st.column_text(0) : std::string();
        if (answer != "ok") {
            throw Error("verify_merge: post-merge integrity_check reported '" + answer + "', not ok");
        }
    }
    conn.execute("ATTACH DATABASE ?1 AS local_verify", path_text_lossy(local_db));
    const HandoffLedger ledger =
        load_handoff_ledger(LedgerSource{&conn, "local_verify."}, LedgerSource{&conn, ""}, account_id);
    // Only the ids of the plan are filled in. That lets the payload check use the same
    // names_planned_id and remap_json_ids the merge used, but with the map taken from the recorded
    // ledger.
    sync::RekeyPlan id_map;
    id_map.ids = verification_id_map(ledger);
    const std::string scope = personal_scope(account_id);
    static const IdSet kNoIds;
    static const IdMap kNoMap;

    for (std::string_view table_view : kHandoffTables) {
        const std::string table(table_view);
        const IdSet* before = table == kDocumentsTable ? &snapshot.existing_documents
                                                       : find_in(snapshot.existing, table);
        {
            auto st = conn.prepare("SELECT EXISTS(SELECT 1 FROM " + table + " WHERE id = ?1)");
            // Only existence is checked here, not content. EXISTS yields exactly one row, so the
            // result of step needs no test.
            for (const auto& id : before ? *before : kNoIds) {
                st.reset();
                st.bind(1, id);
                st.step();
                if (st.column_int64(0) == 0) {
                    throw Error("verify_merge: pre-existing destination row " + shown(id) + " in " + table +
                                " vanished during merge");
                }
            }
        }
        const IdMap* adopted_now = find_in(ledger.adopted, table);
        const IdMap* adopted_before = find_in(snapshot.adopted, table);
        const IdSet* claimed_before = find_in(snapshot.claimed_rows, table);
        // A table without an entry is treated as one with no ids, so the lookups below need no
        // null checks.
        if (!adopted_now) adopted_now = &kNoMap;
        if (!adopted_before) adopted_before = &kNoMap;
        if (!claimed_before) claimed_before = &kNoIds;

        const std::vector<std::string> columns = table_columns(conn, table);
        std::string column_text;
        for (std::size_t i = 0; i < columns.size(); ++i) column_text += (i ? ", " : "") + columns[i];
        const auto id_pos = std::find(columns.begin(), columns.end(), "id");
        if (id_pos == columns.end()) throw Error("verify_merge: " + table + " has no id column");
        const auto id_index = static_cast<std::size_t>(id_pos - columns.begin());
        const auto refs = reference_columns(table);
        const int n = static_cast<int>(columns.size());

        auto local_rows = conn.prepare("SELECT " + column_text + " FROM local_verify." + table);
        auto copy_read = conn.prepare("SELECT " + column_text + " FROM " + table + " WHERE id = ?1");
        // There is no deleted filter, so a local tombstone must be accounted for just like a live
        // row.
        while (local_rows.step()) {
            const std::vector<Cell> local = read_cells(local_rows, n);
            const auto* local_id = std::get_if<std::string>(&local[id_index]);
            if (!local_id) {
                throw Error("verify_merge: " + table + " has a non-text id " + describe_cell(local[id_index]));
            }
            // Rows settled before this merge were not copied by it, so there is no fresh copy to
            // compare them with.
            if (adopted_before->count(*local_id) || claimed_before->count(*local_id)) continue;
            const std::string* new_id = find_in(*adopted_now, *local_id);
            if (!new_id) {
                throw Error("verify_merge: local's " + table + " row " + shown(*local_id) +
                            " was neither adopted by this merge nor already held \u2014 it would have been silently "
                            "dropped");
            }
            copy_read.reset();
            copy_read.bind(1, *new_id);
            std::vector<Cell> copy;
            try {
                // A missing copy is raised inside the try so that it leaves with the local and the
                // new id in its message, as a failed read does.
                if (!copy_read.step()) throw sync::SqliteError(101, "Query returned no rows");
                copy = read_cells(copy_read, n);
            } catch (const Error& e) {
                throw Error("verify_merge: adopted " + table + " row " + shown(*local_id) +
                            " is missing from the destination under its new id " + shown(*new_id) + ": " + e.what());
            }
            copy_read.reset();
            const std::string differs = "verify_merge: adopted " + table + " row " + shown(*local_id) +
                                        " differs from local's copy by more than the re-key (column ";
            for (std::size_t i = 0; i < columns.size(); ++i) {
                const std::string& name = columns[i];
                // merge_into sets these two itself, to NULL and 1, so they may rightly differ from
                // the local row.
                if (name == "server_seq" || name == "version") continue;
                if (name == "data") {
                    const auto* lt = std::get_if<std::string>(&local[i]);
                    const auto* ct = std::get_if<std::string>(&copy[i]);
                    Json parsed = lt ? parse_data(*lt) : Json(nullptr);
                    // The same text naming no re-keyed row is the same value:
                    // no second parse is needed to prove it.
                    const bool same_text = lt && ct && *lt == *ct;
                    // Equal text is not enough when the payload names a re-keyed row. With a -> x
                    // in the map, a local {"ref":"a"} calls for {"ref":"x"}, so an unchanged copy
                    // goes on to the full comparison and fails there.
                    if (same_text && !names_planned_id(parsed, id_map)) continue;
                    Json expected = sync::remap_json_ids(parsed, id_map);
                    Json got = ct ? parse_data(*ct) : Json(nullptr);
                    // Values are compared, not text, because the merge writes a remapped payload
                    // anew in compact form and its spacing may differ from the local one.
                    if (!json_equal(expected, got)) throw Error(differs + "data)");
                    continue;
                }
                Cell expected = local[i];
                if (const auto* text = std::get_if<std::string>(&local[i])) {
                    // Only the id and the reference columns go through the map; in another column,
                    // text that happens to equal a mapped id must come through unchanged. An id
                    // the map lacks is expected as it stands.
                    const bool rekeyed = name == "id" || std::find(refs.begin(), refs.end(), name) != refs.end();
                    if (rekeyed) {
                        if (const std::string* mapped = find_in(id_map.ids, *text)) expected = *mapped;
                    }
                    // Mirrors the special case in merge_into: for account id 7, a document in
                    // "personal:local" is expected in "personal:7".
                    if (table == kDocumentsTable && name == "workspace_id" && *text == sync::kPersonalLocalScope) {
                        expected = scope;
                    }
                }
                if (!same_cell(expected, copy[i])) throw Error(differs + name + ")");
            }
        }
    }
    // Closing also ends the attachment of local_verify, so no DETACH is run.
    conn.close();
}

}  // namespace zolvet::handoff
