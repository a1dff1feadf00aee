/*
 * Decides whether a path given as text may be used under one root folder. check_temp_path lets the
 * file system resolve links and dots, then compares the result with the resolved root through
 * path_is_within. A path that does not exist cannot be resolved that way, so it is judged by its
 * written form.
 */
#include "http/temp_path_guard.h"

#include <system_error>

#include "core/error.h"

namespace zolvet::http {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOutside = "Path is outside the allowed temp directory";

bool has_parent_reference(const fs::path& p) {
    for (const auto& part : p) {
        if (part == "..") return true;
    }
    return false;
}

}  // namespace

bool path_is_within(const fs::path& path, const fs::path& root) {
    auto r = root.begin();
    auto p = path.begin();
    if (r == root.end()) return false;
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        while (p != path.end() && p->empty()) ++p;
        // Whole components are compared, so /tmp/app2 is not within /tmp/app.
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::optional<fs::path> check_temp_path(std::string_view text, const fs::path& root) {
    std::error_code ec;
    fs::path canonical_root = fs::canonical(root, ec);
    if (ec) throw Error("Temp dir unavailable: " + ec.message());
    const fs::path given(text);
    fs::path canonical = fs::canonical(given, ec);
    if (!ec) {
        if (canonical == canonical_root || !path_is_within(canonical, canonical_root) ||
            !fs::is_regular_file(canonical, ec)) {
            throw Error(std::string(kOutside));
        }
        return canonical;
    }
    if (ec == std::errc::no_such_file_or_directory) {
        // The comparison below works on the written components, and root/../x would count as
        // inside by its leading ones.
        if (has_parent_reference(given)) throw Error(std::string(kOutside));
        fs::path absolute = given.is_absolute() ? given : fs::absolute(given, ec);
        if (path_is_within(absolute, root) || path_is_within(absolute, canonical_root)) return std::nullopt;
        throw Error(std::string(kOutside));
    }
    throw Error("Invalid path: " + ec.message());
}

}  // namespace zolvet::http
