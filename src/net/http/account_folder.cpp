#include "net/http/account_folder.h"

#include "sync/db/paths.h"

namespace zolvet::http {

std::filesystem::path account_dir(lib::App& app) { return sync::current_account_dir(app); }

std::filesystem::path spool_dir(lib::App& app) { return account_dir(app) / "temp" / "responses"; }

}  // namespace zolvet::http
