// Every body runs whole on the blocking pool: its database work holds the
// account database lock from begin to commit or rollback. The signed-in
// identity is checked (and its lock released) before that lock is taken.
#include "sync/account/scope_move_commands.h"

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "sync/account/board_private_move.h"
#include "sync/db/engine_notify.h"
#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "sync/engine/engine.h"
#include "sync/records/local_scope_migration.h"
#include "sync/records/record_tree.h"

namespace zolvet::sync {

namespace {

using lib::Invocation;

struct BoardArgs {  // read in this order; all four are required
    std::string user_id;
    std::string extension_id;
    std::string root_id;
    std::string team_id;
};

// Reads the arguments, then refuses unless `userId` is the signed-in user.
BoardArgs read_board_args(Invocation& in) {
    BoardArgs a;
    a.user_id = in.arg<std::string>("userId");
    a.extension_id = in.arg<std::string>("extensionId");
    a.root_id = in.arg<std::string>("rootId");
    a.team_id = in.arg<std::string>("teamId");
    auto engine = in.app().state<EngineState>();
    if (!engine) throw Error("sync engine state not registered");
    require_sync_identity(*engine, a.user_id);
    return a;
}

using TreeMove = std::vector<std::string> (*)(Connection&, std::string_view, std::string_view, std::string_view,
                                              std::string_view);

// No wake-up: the re-pointed entries wait for the target scope's next pass.
Json move_board(Invocation& in, TreeMove move) {
    BoardArgs a = read_board_args(in);
    std::size_t moved = with_sync_conn(in.app(), [&](Connection& conn) {
        Transaction tx(conn);
        std::size_t count = move(conn, a.user_id, a.extension_id, a.root_id, a.team_id).size();
        tx.commit();
        return count;
    });
    Json answer = Json::object();
    answer["moved"] = moved;
    return answer;
}

Json records_move_to_team_local(Invocation& in) { return move_board(in, &move_records_to_team_scope); }

Json records_move_to_personal_local(Invocation& in) { return move_board(in, &move_records_to_personal_scope); }

Json records_team_item_pending_ops(Invocation& in) {
    BoardArgs a = read_board_args(in);
    std::uint64_t pending = with_sync_conn(in.app(), [&](Connection& conn) {
        Transaction tx(conn);  // read-only: released without a commit
        return count_tree_pending_ops(conn, "team:" + a.team_id, a.extension_id, a.root_id);
    });
    Json answer = Json::object();
    answer["pending"] = pending;
    return answer;
}

Json personal_migrate_local_scope(Invocation& in) {
    auto to_scope = in.arg<std::string>("toScope");
    if (to_scope == kPersonalLocalScope) return 0;
    std::uint64_t moved = with_sync_conn(in.app(), [&](Connection& conn) {
        Transaction tx(conn);
        std::uint64_t count = migrate_personal_local_scope(conn, to_scope);
        tx.commit();
        return count;
    });
    // After the lock is released; the scope may have no task yet (the
    // interface registers it afterwards), and then this does nothing.
    if (moved > 0) notify_scope_task(in.app(), to_scope);
    return moved;
}

}  // namespace

void register_scope_move_commands(lib::CommandRegistry& commands) {
    commands.bind("records_move_to_team_local", lib::on_blocking_pool(&records_move_to_team_local));
    commands.bind("records_move_to_personal_local", lib::on_blocking_pool(&records_move_to_personal_local));
    commands.bind("records_team_item_pending_ops", lib::on_blocking_pool(&records_team_item_pending_ops));
    commands.bind("personal_migrate_local_scope", lib::on_blocking_pool(&personal_migrate_local_scope));
}

}  // namespace zolvet::sync
