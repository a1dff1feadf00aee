// The sign-out summary. Its database work runs whole on the blocking pool,
// like every other account-database command, so no runtime worker waits on
// the account database lock.
#include "sync/account/signout_commands.h"

#include "lib/app.h"
#include "lib/args.h"
#include "lib/dispatcher.h"
#include "sync/account/signout.h"
#include "sync/db/sync_db.h"

namespace zolvet::sync {
namespace {

Json account_local_only_summary_command(lib::Invocation& in) {
    std::string user_id = in.arg<std::string>("userId");
    auto db = in.state<SyncDb>("db");
    return signout_report_json(account_local_only_summary(*db, user_id));
}

}  // namespace

void register_signout_commands(lib::CommandRegistry& commands) {
    commands.bind("account_local_only_summary", lib::on_blocking_pool(&account_local_only_summary_command));
}

}  // namespace zolvet::sync
