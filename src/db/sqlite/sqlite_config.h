// The settings of a SQLite connection and the rules a path from an
// extension must pass before it is opened: absolute, no "..", and never
// inside the program's own data folders (also not through a link).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "lib/args.h"

namespace zolvet::db_sqlite {

inline constexpr std::string_view kMemoryPath = ":memory:";

struct SqliteConfig {
    std::string path;
    bool create_if_missing = false;
};

// From {"path": ..., "createIfMissing": ...} or [path, createIfMissing].
// Throws lib::DecodeFailure with the reader's message.
SqliteConfig read_sqlite_config(const Json& value);

// Accepts the path as written or throws Error with the rule's message.
// `forbidden_roots` are in resolved form. Blocks on the file system.
void check_sqlite_path(std::string_view path, const std::vector<std::filesystem::path>& forbidden_roots);

}  // namespace zolvet::db_sqlite

namespace zolvet::lib {

template <>
struct ArgDecoder<db_sqlite::SqliteConfig> {
    static db_sqlite::SqliteConfig decode(const Json& v) { return db_sqlite::read_sqlite_config(v); }
};

}  // namespace zolvet::lib
