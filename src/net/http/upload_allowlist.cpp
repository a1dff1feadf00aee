#include "net/http/upload_allowlist.h"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <system_error>

#include "core/error.h"
#include "core/poison.h"
#include "core/utf8.h"
#include "fs_guard/nul_path.h"

namespace zolvet::http {
namespace fs = std::filesystem;

namespace {

Poisonable<std::set<fs::path>>& upload_allowlist() {
    static Poisonable<std::set<fs::path>> list("Upload allowlist unavailable");
    return list;
}

}  // namespace

fs::path normalize_upload_path(std::string_view path) {
    fs_guard::refuse_nul_in_path(path);
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec) throw Error(fmt::format("Invalid upload path {}: {}", path, ec.message()));
    return canonical;
}

std::string register_upload_path(std::string_view path) {
    // The lock is held from before the path is resolved to after it is added;
    // a refusal is thrown only once it is released, so it never poisons the list.
    std::optional<std::string> refusal;
    fs::path canonical;
    {
        auto list = upload_allowlist().lock();
        try {
            canonical = normalize_upload_path(path);
            std::error_code ec;
            auto status = fs::status(canonical, ec);
            if (ec || fs::is_directory(status)) {
                refusal = "Not a file: " + utf8_lossy(canonical.native());
            } else {
                list->insert(canonical);
            }
        } catch (const Error& e) {
            refusal = e.text();
        }
    }
    if (refusal) throw Error(*refusal);
    return utf8_lossy(canonical.native());
}

fs::path checked_upload_path(std::string_view path) {
    {
        auto list = upload_allowlist().lock();
        std::error_code ec;
        fs::path canonical = fs::canonical(fs::path(path), ec);
        // A path that cannot be resolved was not picked either.
        if (!ec && list->contains(canonical)) return canonical;
    }
    throw Error(fmt::format(
        "Refusing to upload \"{}\": this file was not chosen with the file picker in this session. Paths that arrive "
        "inside an imported or shared collection are never read from disk \u2014 open the request's Body tab and pick "
        "the file yourself.",
        path));
}

}  // namespace zolvet::http
