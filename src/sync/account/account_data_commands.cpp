/*
 * Answers three commands about account folders on the local disk. Each handler reads its arguments
 * from the invocation, passes them to the path, mirror and purge functions of the sync code and
 * returns JSON. The listing and the purge take an explicit userId, while the folder query uses the
 * account that is open. Failures leave as Error.
 */
#include "sync/account/account_data_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "sync/account/signout_mirrors.h"
#include "sync/db/paths.h"

namespace zolvet::sync {

using lib::App;
using lib::CommandRegistry;
using lib::Invocation;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "zolvet::sync";

// Throws on an empty folder because joining onto an empty path gives a relative one, and the
// account path would then resolve against the working directory.
const fs::path& local_data_dir(App& app) {
    const fs::path& dir = app.paths().data_dir;
    if (dir.empty()) throw Error("App data path unavailable: no local data folder is known");
    return dir;
}

Json account_data_dir(Invocation& in) {
    return Json(utf8_lossy(sync::current_account_dir(in.app()).native()));
}

// Answers an object with the keys "workspaces" and "scopes", each an array.
Json account_local_histories(Invocation& in) {
    auto user_id = in.opt<std::string>("userId");
    if (!user_id || user_id->empty()) throw Error(std::string(sync::kPurgeNeedsAccountId));
    // The id is checked before it is joined: with operator/ an absolute right side replaces the
    // data folder, and ".." would climb out of it.
    if (!sync::is_purgeable_account_folder(local_data_dir(in.app()), *user_id)) {
        throw Error("refusing to list a non-account-id path segment: " + sync::debug_quoted(*user_id));
    }
    // Reads only: the account folder need not exist and is never created.
    fs::path root = local_data_dir(in.app()) / sync::kUsersFolder / *user_id;
    // Links are never followed, the account folder's own included.
    std::error_code ec;
    // With the error_code overload a missing folder yields a not_found status instead of an
    // exception, so linked is false and the listing still runs.
    bool linked = fs::is_symlink(fs::symlink_status(root, ec));
    Json out = Json::object();
    out["workspaces"] = linked ? Json::array() : Json(sync::list_mirror_repositories(root / sync::kWorkspaceMirrorFolder));
    out["scopes"] = linked ? Json::array() : Json(sync::list_mirror_repositories(root / sync::kScopeMirrorFolder));
    return out;
}

// Options left out fall back to false or an empty list. A call with just userId "u1" therefore
// runs in mode "Everything", with no history kept by name and remove_local_histories false.
Json account_data_purge(Invocation& in) {
    auto user_id = in.opt<std::string>("userId");
    std::string reason = in.opt<std::string>("reason").value_or("unspecified");
    sync::AccountPurgeOptions options;
    options.keep_local_only = in.opt<bool>("keepLocalOnly").value_or(false);
    options.keep_mirror_ids = in.opt<std::vector<std::string>>("keepMirrorIds").value_or(std::vector<std::string>{});
    options.keep_scope_mirrors =
        in.opt<std::vector<std::string>>("keepScopeMirrors").value_or(std::vector<std::string>{});
    options.remove_local_histories = in.opt<bool>("removeLocalHistories").value_or(false);

    // Never fall back to whichever account happens to be open.
    if (!user_id || user_id->empty()) {
        // The reason was read before this check so that a refusal can log it too.
        log::warn(kLog, "account root purge refused (reason: {}): {}", reason, sync::kPurgeNeedsAccountId);
        throw Error(std::string(sync::kPurgeNeedsAccountId));
    }
    const fs::path& data_dir = local_data_dir(in.app());
    // Logged before the work starts, so a purge that is cut short still leaves a trace.
    log::warn(kLog,
              "account root purge: users/{} (reason: {}, mode: {}, remove git repos: {}, named histories: {}, named "
              "scope histories: {})",
              *user_id, reason, options.keep_local_only ? "KeepLocalOnly" : "Everything",
              options.remove_local_histories, options.keep_mirror_ids.size(), options.keep_scope_mirrors.size());
    try {
        sync::purge_account_folder(data_dir, *user_id, options);
    } catch (const Error& e) {
        // Logs the failure and rethrows the same exception, so the caller sees the original error.
        log::warn(kLog, "account root purge FAILED: users/{}: {}", *user_id, e.text());
        throw;
    }
    log::warn(kLog, "account root purge done: users/{}", *user_id);
    return Json(nullptr);
}

}  // namespace

void register_account_data_commands(CommandRegistry& commands) {
    commands.bind("account_data_dir", &account_data_dir);
    commands.bind("account_local_histories", &account_local_histories);
    commands.bind("account_data_purge", &account_data_purge);
}

}  // namespace zolvet::sync
