#include "db/sqlite/sqlite_config.h"

#include <fmt/format.h>

#include "core/c_text.h"
#include "core/error.h"
#include "core/white_space.h"
#include "fs_guard/path_compare.h"
#include "fs_guard/resolve.h"

namespace zolvet::db_sqlite {

SqliteConfig read_sqlite_config(const Json& value) {
    SqliteConfig config;
    if (value.is_array()) {
        if (value.empty() || value.size() > 2) {
            throw lib::DecodeFailure(
                fmt::format("invalid length {}, expected struct SqliteConfig with 2 elements", value.size()));
        }
        config.path = lib::ArgDecoder<std::string>::decode(value[0]);
        if (value.size() > 1) config.create_if_missing = lib::ArgDecoder<bool>::decode(value[1]);
        return config;
    }
    lib::RecordReader reader(value, "struct SqliteConfig");
    config.path = reader.required<std::string>("path");
    // A present key must hold a boolean; only a missing one defaults.
    if (auto it = value.find("createIfMissing"); it != value.end()) {
        config.create_if_missing = lib::ArgDecoder<bool>::decode(*it);
    }
    return config;
}

void check_sqlite_path(std::string_view path, const std::vector<std::filesystem::path>& forbidden_roots) {
    if (path == kMemoryPath) return;
    if (trim_white_space(path).empty()) throw Error("SQLite path must not be empty");
    if (holds_nul(path)) throw Error("SQLite path must not contain NUL");
    // Both separators count, so a name written for another platform cannot
    // smuggle a parent reference past the check.
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") throw Error(R"(SQLite path must not contain "..")");
        start = end + 1;
    }
    if (path.front() != '/') throw Error("SQLite path must be absolute");
    // The nearest existing ancestor stands for what does not exist yet; a
    // dangling link on the way is refused, since SQLite would create its
    // target wherever it points.
    auto resolved = fs_guard::resolve_through_existing_ancestor(std::filesystem::path(std::string(path)));
    if (!resolved) throw Error("SQLite path could not be resolved");
    for (const auto& root : forbidden_roots) {
        if (fs_guard::path_is_within(*resolved, root)) {
            throw Error("Extensions may not open databases inside Zolvet's own data directory");
        }
    }
}

}  // namespace zolvet::db_sqlite
