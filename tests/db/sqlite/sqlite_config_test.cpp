/*
 * Checks the rules for a SQLite path chosen by an extension, and the decoding of its config
 * record. The path cases use real folders and symlinks, because the answer depends on where a path
 * leads and not only on its text.
 */
#include "db/sqlite/sqlite_config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_support.h"

namespace zolvet::db_sqlite {
namespace {

namespace fs = std::filesystem;

TEST(SqlitePath, Rules) {
    test::TempDir tmp;
    fs::path data = tmp.path() / "data";
    fs::path config = tmp.path() / "config";
    fs::create_directories(data / "users");
    fs::create_directories(tmp.path() / "outside");
    fs::create_symlink(data, tmp.path() / "outside" / "to-data");
    // The link's target is never created, so the path cannot be resolved and is refused with an
    // error of its own.
    fs::create_symlink(data / "users" / "gone.db", tmp.path() / "outside" / "dangling.db");
    // The config folder is never created either, yet paths below it must still count as inside.
    std::vector<fs::path> roots = {fs::canonical(data), config};
    const std::string t = tmp.path().string();
    constexpr std::string_view kInside = "Extensions may not open databases inside Zolvet's own data directory";
    struct Case {
        std::string path;
        std::string_view expected;
    };
    // Only the exact text ":memory:" is exempt from the absolute path rule. ".." is refused as a
    // whole path component, with slash or backslash as separator, so "..x.db" passes as a plain
    // file name. The length 8 keeps the NUL and the "b" after it in the string.
    const Case cases[] = {
        {":memory:", "<no error>"},
        {":MEMORY:", "SQLite path must be absolute"},
        {" :memory:", "SQLite path must be absolute"},
        {"   ", "SQLite path must not be empty"},
        {std::string("/tmp/a\0b", 8), "SQLite path must not contain NUL"},
        {t + "/outside/../x.db", R"(SQLite path must not contain "..")"},
        {"../x.db", R"(SQLite path must not contain "..")"},
        {t + "/outside\\..\\x.db", R"(SQLite path must not contain "..")"},
        {t + "/outside/..x.db", "<no error>"},
        {"x.db", "SQLite path must be absolute"},
        {" " + t + "/outside/x.db", "SQLite path must be absolute"},
        {t + "/outside/new.db", "<no error>"},
        {t + "/data/users/x.db", kInside},
        {t + "/data/not/yet/there.db", kInside},
        {t + "/data", kInside},
        {t + "/config/x.db", kInside},
        {t + "/outside/to-data/x.db", kInside},
        {t + "/outside/dangling.db", "SQLite path could not be resolved"},
        {t + "/DATA/x.db", "<no error>"},  // another folder on a case-sensitive file system
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(test::error_of([&] { check_sqlite_path(c.path, roots); }), c.expected);
    }
}

TEST(SqliteConfigRecord, ObjectOrArray) {
    // The array form is positional: path first, then the create flag. The flag defaults to false,
    // while a missing path or a third element fails to decode.
    auto config = read_sqlite_config(Json::parse(R"({"path":"/x.db"})"));
    EXPECT_EQ(config.path, "/x.db");
    EXPECT_FALSE(config.create_if_missing);
    EXPECT_TRUE(read_sqlite_config(Json::parse(R"(["/x.db", true])")).create_if_missing);
    EXPECT_THROW(read_sqlite_config(Json::parse(R"({"createIfMissing":true})")), lib::DecodeFailure);
    EXPECT_THROW(read_sqlite_config(Json::parse(R"(["/x.db", true, 1])")), lib::DecodeFailure);
}

}  // namespace
}  // namespace zolvet::db_sqlite
