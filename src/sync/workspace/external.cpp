/*
 * One upsert and one aggregate query tie a workspace's git push position to its outbox, with
 * database errors rethrown as Error.
 */
#include "sync/workspace/external.h"

#include <algorithm>

#include "core/clock.h"
#include "core/error.h"
#include "sync/db/sqlite.h"

namespace zolvet::sync {

void record_git_ack(Connection& conn, std::string_view workspace_id, std::int64_t up_to_seq) {
    try {
        // With 40 stored, a late call with 35 leaves 40 in place but still renews last_push_at.
        auto st = conn.prepare(
            "INSERT INTO sync_state (workspace_id, target, last_acked_outbox_seq, last_push_at) "
            "VALUES (?1, 'git', ?2, ?3) ON CONFLICT(workspace_id, target) DO UPDATE SET "
            "last_acked_outbox_seq = MAX(sync_state.last_acked_outbox_seq, excluded.last_acked_outbox_seq), "
            "last_push_at = excluded.last_push_at");
        st.bind(1, workspace_id);
        st.bind(2, up_to_seq);
        st.bind(3, std::max<std::int64_t>(now_ms(), 0));
        st.run();
    } catch (const SqliteError& e) {
        throw Error("git ack failed: " + e.text());
    }
}

std::int64_t outbox_max_seq(Connection& conn, std::string_view workspace_id) {
    try {
        // MAX over no rows gives one row holding NULL, which COALESCE turns into 0. A row
        // therefore comes back even for an empty outbox, and the result of step() need not be
        // checked.
        auto st = conn.prepare("SELECT COALESCE(MAX(seq), 0) FROM outbox WHERE workspace_id = ?1");
        st.bind(1, workspace_id);
        st.step();
        return st.column_int64(0);
    } catch (const SqliteError& e) {
        throw Error("outbox max seq failed: " + e.text());
    }
}

}  // namespace zolvet::sync
