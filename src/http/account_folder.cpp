#include "http/account_folder.h"

#include <system_error>

#include "core/error.h"
#include "lib/app.h"

namespace zolvet::http {

std::filesystem::path account_dir(lib::App& app) {
    // FIXME: until the account database lands, every call sees the signed-out
    // folder; account switches do not move the spool yet.
    const std::filesystem::path& data = app.paths().data_dir;
    if (data.empty()) throw Error("App data path unavailable: no local data folder");
    std::filesystem::path dir = data / "users" / "_local";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Error("Failed to create account directory: " + ec.message());
    return dir;
}

std::filesystem::path spool_dir(lib::App& app) { return account_dir(app) / "temp" / "responses"; }

}  // namespace zolvet::http
