/*
 * Works out where the open account's response files lie: spool_dir only joins the path, while
 * checked_spool_dir also goes through the folders on disk.
 */
#include "net/http/account_folder.h"

#include <system_error>

#include "sync/db/paths.h"
#include "sync/db/private_files.h"

namespace zolvet::http {

std::filesystem::path account_dir(lib::App& app) { return sync::current_account_dir(app); }

std::filesystem::path spool_dir(lib::App& app) { return account_dir(app) / "temp" / "responses"; }

std::filesystem::path checked_spool_dir(lib::App& app, bool create) {
    const std::filesystem::path base = account_dir(app);
    std::error_code ec;
    sync::open_private_dirs_below(base, std::filesystem::path("temp") / "responses",
                                  create ? sync::MissingDirs::Create : sync::MissingDirs::Fail, ec);
    // The thrown error keeps its code, so a caller can tell ENOENT from ELOOP.
    if (ec) throw std::system_error(ec);
    return base / "temp" / "responses";
}

}  // namespace zolvet::http
