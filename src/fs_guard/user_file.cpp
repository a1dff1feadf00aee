/*
 * Turns a path named by the user into a canonical one outside the program's own folders. One
 * function accepts a file that does not exist yet, by resolving its parent and then the file if
 * present; the other requires the whole path to exist. Both compare canonical paths, so own_dirs
 * should be canonical too, as own_data_dirs supplies them where it can.
 */
#include <system_error>

#include "core/error.h"
#include "fs_guard/fs_guard.h"

namespace zolvet::fs_guard {
namespace {

constexpr std::string_view kParentReference = "path must not contain \"..\"";
constexpr std::string_view kAppOwned = "app_owned: Zolvet's own data files cannot be opened or edited from here";

bool inside_any(const path& p, const std::vector<path>& roots) {
    for (const auto& root : roots) {
        if (path_is_within(p, root)) return true;
    }
    return false;
}

}  // namespace

path resolve_user_file_path(std::string_view text, const std::vector<path>& own_dirs) {
    namespace fs = std::filesystem;
    refuse_nul_in_path(text);
    LexicalPath lexical = LexicalPath::split(text);
    for (auto name : lexical.names) {
        if (name == "..") throw Error(std::string(kParentReference));
    }
    if (lexical.names.empty()) throw Error(std::string(text) + " does not name a file");
    std::string parent = lexical.parent_text();
    // A bare "a.txt" has an empty parent text and is refused, while "./a.txt" has the parent "."
    // and goes on.
    if (parent.empty()) throw Error(std::string(text) + " has no parent folder");

    // The parent is resolved before the name is joined, so a folder that is
    // a link into the own folders is seen for what it is.
    std::error_code ec;
    path canonical_parent = fs::canonical(parent, ec);
    if (ec) throw Error(io_error_with_path(parent, ec));
    if (inside_any(canonical_parent, own_dirs)) throw Error(std::string(kAppOwned));

    path candidate = canonical_parent / std::string(lexical.names.back());
    // symlink_status does not follow a link, so a dangling one counts as present. It then fails in
    // canonical below instead of being returned as a free name to write to.
    fs::file_status st = fs::symlink_status(candidate, ec);
    if (ec || !fs::exists(st)) return candidate;

    // Something is there (maybe a link): judge where it leads.
    path canonical_candidate = fs::canonical(candidate, ec);
    if (ec) throw Error(io_error_with_path(candidate, ec));
    if (inside_any(canonical_candidate, own_dirs)) throw Error(std::string(kAppOwned));
    return canonical_candidate;
}

path resolve_local_user_path(std::string_view text, const std::vector<path>& own_dirs) {
    refuse_nul_in_path(text);
    std::error_code ec;
    path given{std::string(text)};
    // ".." needs no refusal here: canonical applies it and follows links, and the result is what
    // gets judged.
    path canonical = std::filesystem::canonical(given, ec);
    if (ec) throw Error(io_error_with_path(given, ec));
    if (inside_any(canonical, own_dirs)) throw Error(std::string(kAppOwned));
    return canonical;
}

}  // namespace zolvet::fs_guard
