/*
 * Checks how account ids become folders below the data folder, how the last user is kept in
 * device.json, and how the current account's folder follows the SyncDb registered with the app.
 * Two id checks differ in strictness: is_safe_account_id guards the building of paths, while
 * is_account_id also refuses names such as "u." that path building still accepts. Reading
 * device.json answers nullopt for bad content, whereas writing it and creating folders fail with
 * worded errors. Where an error ends in variable detail, only its beginning is compared.
 */
#include "sync/db/paths.h"

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "lib/app.h"
#include "sync/db/boot.h"
#include "sync_fixture.h"

namespace zolvet::sync {
namespace {
using namespace test;
namespace fs = std::filesystem;

TEST(AccountPaths, FolderNames) {
    fs::path data = "/d";
    EXPECT_EQ(account_db_path(data, std::nullopt), fs::path("/d/users/_local/zolvet.db"));
    EXPECT_EQ(account_db_path(data, std::string("u-1")), fs::path("/d/users/u-1/zolvet.db"));
    EXPECT_EQ(account_root_dir(data, "u-1"), fs::path("/d/users/u-1"));
}

TEST(AccountPaths, UnsafeIdsAreRefused) {
    // The last entry gives its length because a plain literal would end at the embedded zero byte
    // and become the valid id "a".
    const std::string_view bad[] = {"", ".", "..", "_local", "../x", "a/b", "a\\b", std::string_view("a\0b", 3)};
    for (auto id : bad) {
        SCOPED_TRACE(std::string(id));
        EXPECT_FALSE(is_safe_account_id(id));
        // rfind with position 0 can match only at the start, so a result of 0 means the text
        // begins with this prefix.
        EXPECT_EQ(error_of([&] { account_db_path("/d", std::string(id)); }).rfind("invalid account id ", 0), 0u);
    }
    for (std::string_view ok : {"u1", "user@example.com", "...", ".hidden", "_local2", "ünï"}) {
        EXPECT_TRUE(is_safe_account_id(ok)) << ok;
    }
}

TEST(AccountPaths, AccountIdsAreSafePlainFolderNames) {
    // What a sign-in takes, the purge takes too.
    for (std::string_view bad : {"u.", "...", "u ", "a:b", "u\x07", "u\x7f", "u\xc2\x85", "_local", "a/b", ""}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_FALSE(is_account_id(bad));
        EXPECT_EQ(error_of([&] { check_account_id(bad); }).rfind("invalid account id ", 0), 0u);
    }
    for (std::string_view ok : {"u1", "user@example.com", ".hidden", "_local2", "\xc3\xbcn\xc3\xaf", " u"}) {
        EXPECT_TRUE(is_account_id(ok)) << ok;
    }
    // A folder an older version made under such an id is still reached.
    EXPECT_EQ(account_root_dir("/d", "u."), fs::path("/d/users/u."));
}

TEST(DeviceJson, WrittenBytesAndReadBack) {
    TempDir dir;
    write_device_json(dir.path(), std::string("u\"1"));
    // The bytes are compared exactly: two spaces of indent, an escaped quote and no newline at the
    // end. Without a user the key is left out rather than written as null.
    EXPECT_EQ(read_file(dir.path() / "device.json"), "{\n  \"lastUserId\": \"u\\\"1\"\n}");
    EXPECT_EQ(read_device_last_user(dir.path()), "u\"1");
    // The temporary file must not stay behind after a successful write.
    EXPECT_FALSE(path_exists(dir.path() / "device.json.tmp"));
    write_device_json(dir.path(), std::nullopt);
    EXPECT_EQ(read_file(dir.path() / "device.json"), "{}");
    EXPECT_EQ(read_device_last_user(dir.path()), std::nullopt);
    // A missing data folder is created.
    write_device_json(dir.path() / "new" / "deeper", std::string("x"));
    EXPECT_EQ(read_device_last_user(dir.path() / "new" / "deeper"), "x");
}

// Anything but one top-level string under lastUserId reads as nullopt instead of raising an error.
// Whitespace after the object is fine, other trailing text is not.
TEST(DeviceJson, StrictReading) {
    struct Case {
        std::string_view text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"({"other": 1, "lastUserId": "u1", "more": [1]})", "u1"},
        {R"({"lastUserId": null})", std::nullopt},
        {R"({"lastUserId": 5})", std::nullopt},
        {R"({"lastUserId": "a", "lastUserId": "b"})", std::nullopt},
        // Only lastUserId must be unique; the others are skipped, repeated or not.
        {R"({"note": 1, "note": 2, "lastUserId": "acct1"})", "acct1"},
        {R"({"x": {"lastUserId": "a", "lastUserId": 1}, "lastUserId": "b"})", "b"},
        {R"({"lastUserId": {"id": "u1"}})", std::nullopt},
        {R"(["u1"])", std::nullopt},
        {R"({"lastUserId": "u1"} trailing)", std::nullopt},
        {"{\"lastUserId\": \"u1\"}\n\t ", "u1"},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // A fresh folder per case keeps one case's file from answering for the next.
        TempDir dir;
        touch(dir.path() / "device.json", c.text);
        EXPECT_EQ(read_device_last_user(dir.path()), c.expected);
    }
    // A missing file reads the same as an unusable one.
    TempDir empty;
    EXPECT_EQ(read_device_last_user(empty.path()), std::nullopt);
}

TEST(DeviceJson, FailuresAreWorded) {
    TempDir dir;
    // device.json is a non-empty folder: the rename cannot replace it.
    touch(dir.path() / "device.json" / "inside");
    EXPECT_EQ(error_of([&] { write_device_json(dir.path(), std::string("u")); }).rfind("device.json swap failed: ", 0), 0u);
    touch(dir.path() / "file");
    // The target is a regular file, so it cannot be made into a folder.
    EXPECT_EQ(error_of([&] { write_device_json(dir.path() / "file", std::string("u")); }).rfind("device.json dir create failed: ", 0),
              0u);
    // An empty folder leaves just "device.json", a path without a parent.
    EXPECT_EQ(error_of([&] { write_device_json("", std::string("u")); }), "device.json path has no parent dir");
}

// The app is built from the runtime and the emitter, so both must be declared before it. The
// destructor body runs before the members are destroyed, so the runtime shuts down while they
// still exist.
struct AppFixture {
    TempDir dir;
    NullEmitter emitter;
    Runtime runtime{RuntimeOptions{1, 1, 1}};
    lib::App app{runtime, emitter, lib::AppPaths{dir.path() / "data", dir.path() / "config", dir.path() / "cache"}};
    ~AppFixture() { runtime.shutdown(); }
};

TEST(CurrentAccountDir, FollowsTheConfiguredTarget) {
    AppFixture f;
    fs::path data = f.dir.path() / "data";
    // Not registered yet: the signed-out folder, created.
    EXPECT_EQ(current_account_dir(f.app), data / "users" / "_local");
    EXPECT_TRUE(fs::is_directory(data / "users" / "_local"));

    // The default Connection stands for a closed database; the folder comes from the account id
    // kept beside it.
    auto db = std::make_shared<SyncDb>(SyncDbState{data / "users/u1/zolvet.db", std::string("u1"), Connection()});
    f.app.states().manage(db);
    // A locked (closed) database still names its account.
    EXPECT_EQ(current_account_dir(f.app), data / "users" / "u1");
    EXPECT_TRUE(fs::is_directory(data / "users" / "u1"));

    // With the slot poisoned the account can no longer be read from it, and the answer falls back
    // to the signed-out folder.
    db->slot().poison_for_test();
    EXPECT_EQ(current_account_dir(f.app), data / "users" / "_local");
}

TEST(CurrentAccountDir, FailuresAreWorded) {
    TempDir dir;
    touch(dir.path() / "data" / "users");  // a file where the folder belongs
    NullEmitter emitter;
    Runtime runtime{RuntimeOptions{1, 1, 1}};
    {
        lib::App app{runtime, emitter, lib::AppPaths{dir.path() / "data", {}, {}}};
        EXPECT_EQ(error_of([&] { current_account_dir(app); }).rfind("Failed to create account directory: ", 0), 0u);
        // Default paths name no data folder, so this fails before any folder is created.
        lib::App no_dir{runtime, emitter, lib::AppPaths{}};
        EXPECT_EQ(error_of([&] { current_account_dir(no_dir); }).rfind("App data path unavailable: ", 0), 0u);
        EXPECT_EQ(error_of([&] { sync_db_of(app); }), "sync db unavailable (not managed)");
    }
    runtime.shutdown();
}

}  // namespace
}  // namespace zolvet::sync
