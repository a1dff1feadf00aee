/*
 * Runs the sign-out purge against real files in temporary folders, from the name checks up through
 * single mirror folders to a whole account folder with its database. Fixtures lay out folders, a
 * purge function runs on them, and the listing from tree() is compared with the exact set of
 * entries that should be left, so a leftover fails a test as surely as a lost file. Several tests
 * plant links whose targets lie outside the purged folder and then look at the targets, because
 * deletion must stop at the link. Refusals are compared by their full text, and the folder must be
 * unchanged afterwards.
 */
#include "sync/account/signout_mirrors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "sync/db/boot.h"
#include "sync/db/sync_fixture.h"

namespace zolvet::sync {
namespace {
using namespace test;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// An empty .git/objects is enough for the purges below to treat the folder as a repository; no
// HEAD or config is needed.
void make_repo(const fs::path& p) { fs::create_directories(p / ".git" / "objects"); }

// What is left in a folder: relative paths of every entry, links not followed.
std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    // With the error code, a root that can't be opened gives the end iterator instead of an
    // exception. A missing folder and an empty one therefore both come back as an empty set.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        out.insert(fs::relative(it->path(), root).string());
    }
    return out;
}

// Position matters for dots and blanks: "..u" and "a b" pass, while "u." and "u " are refused for
// their last character. The bytes c2 85 are the control character U+0085 and are refused, yet the
// two-byte letters of the last case pass, so non-ASCII bytes can't simply be rejected.
TEST(AccountFolderName, PlainNamesOnly) {
    struct Case {
        std::string id;
        bool ok;
    };
    // The case with an embedded NUL passes its length of 3, because a string built from the bare
    // literal would end at the NUL and become the valid name "u".
    const Case cases[] = {
        {"u1", true},          {"_local", true},      {"user@example.com", true}, {"a b", true},
        {"..u", true},         {"", false},           {".", false},               {"..", false},
        {"a/b", false},        {"a\\b", false},       {"C:", false},              {"c:x", false},
        {"u.", false},         {"u ", false},         {std::string("u\0x", 3), false},
        {"u\x01", false},      {"u\n", false},        {"u\x7f", false},           {"u\xc2\x85", false},
        {"\xc3\xa9t\xc3\xa9", true},
    };
    // The id is quoted in the failure message so that control characters and trailing blanks can
    // be seen.
    for (const auto& c : cases) EXPECT_EQ(is_plain_account_folder_name(c.id), c.ok) << debug_quoted(c.id);
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(debug_quoted("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(debug_quoted(std::string("n\0\t\n\r\x01\x7f", 7)), R"("n\0\t\n\r\u{1}\u{7f}")");
    EXPECT_EQ(debug_quoted("\xc2\x85\xc3\xa9"), "\"\\u{85}\xc3\xa9\"");
}

// The length limit lies between the two long names: 128 characters pass and 129 are refused. An
// empty list is valid.
TEST(CheckKeptMirrorIds, RefusesTheFirstInvalidName) {
    EXPECT_NO_THROW(check_kept_mirror_ids({"ws_1-A", std::string(128, 'a')}));
    EXPECT_NO_THROW(check_kept_mirror_ids({}));
    // Where a list has two bad names, as in "a b" and "c.d", the message names the first; a valid
    // name ahead of a bad one does not stop the check.
    const std::pair<Names, std::string> refused[] = {
        {{"ok", ""}, R"("")"},
        {{"a.b"}, R"("a.b")"},
        {{"a b", "c.d"}, R"("a b")"},
        {{std::string(129, 'a')}, "\"" + std::string(129, 'a') + "\""},
        {{"../x"}, R"("../x")"},
    };
    for (const auto& [names, quoted] : refused) {
        EXPECT_EQ(error_of([&] { check_kept_mirror_ids(names); }),
                  "refusing to keep a non-workspace-id mirror folder: " + quoted);
    }
}

TEST(MirrorKeepList, PicksTheListOfTheFolder) {
    Names ws{"w"}, sc{"s"};
    EXPECT_EQ(mirror_keep_list("workspace-mirror", ws, sc), ws);
    EXPECT_EQ(mirror_keep_list("scope-mirror", ws, sc), sc);
    // The folder name is matched with its case. An unknown folder gets an empty list, not an
    // error.
    EXPECT_TRUE(mirror_keep_list("Scope-mirror", ws, sc).empty());
}

// A mirror folder with two repositories, a plain folder holding a local-only file, and a loose
// file. The repository in outside is a sibling of the mirror and serves as a link target.
struct Mirror : ::testing::Test {
    // Must stay the first member: m and outside are initialised from it in declaration order.
    TempDir dir;
    fs::path m = dir.path() / "workspace-mirror";
    fs::path outside = dir.path() / "outside";
    void SetUp() override {
        make_repo(m / "w1");
        make_repo(m / "w2");
        fs::create_directories(m / "tmp");
        touch(m / "tmp" / "t.local.yaml");
        touch(m / "notes.txt");
        make_repo(outside);
    }
};

TEST_F(Mirror, KeepsRepositoriesAndNamedFolders) {
    touch(m / "w3");                                 // a file, though listed
    fs::create_directories(m / "w4");                // W4 listed, w4 not
    fs::create_directory_symlink(outside, m / "w5");  // a link, though listed and a repository
    fs::create_directory_symlink(outside, m / "lnk");
    // The result names what was really kept, so the listed w3, W4 and w5 don't appear in it. The
    // repositories w1 and w2 do, though nobody listed them.
    Names kept = purge_mirror_folder(m, {"tmp", "w3", "W4", "w5"});
    EXPECT_EQ(kept, (Names{"tmp", "w1", "w2"}));
    // tmp stays because it is listed, but its t.local.yaml is gone: a folder kept by name loses
    // local-only files just as a kept repository does.
    EXPECT_EQ(tree(m), (std::set<std::string>{"tmp", "w1", "w1/.git", "w1/.git/objects", "w2", "w2/.git",
                                              "w2/.git/objects"}));
    EXPECT_TRUE(is_git_repository_folder(outside));  // links deleted, targets untouched
}

TEST_F(Mirror, EmptyKeepListKeepsRepositoriesOnly) {
    EXPECT_EQ(purge_mirror_folder(m, {}), (Names{"w1", "w2"}));
    EXPECT_FALSE(path_exists(m / "tmp"));
    EXPECT_FALSE(path_exists(m / "notes.txt"));
    // A mirror folder that doesn't exist gives an empty result without an error, even when the
    // list names something.
    EXPECT_EQ(purge_mirror_folder(dir.path() / "missing", {"w1"}), Names{});
}

TEST_F(Mirror, KeptFoldersLoseLocalOnlyFilesOutsideGit) {
    fs::path w1 = m / "w1";
    // The rule is the ending ".local.yaml" with its leading dot. A file called exactly
    // ".local.yaml" therefore goes, while "local.yaml" stays.
    for (auto name : {"env.local.yaml", "sub/x.local.yaml", ".git/y.local.yaml", "env.yaml", "local.yaml",
                      "sub/deep/.local.yaml"}) {
        touch(w1 / name);
    }
    touch(outside / "o.local.yaml");
    fs::create_directory_symlink(outside, w1 / "sub" / "link");
    purge_mirror_folder(m, {});
    for (auto gone : {"env.local.yaml", "sub/x.local.yaml", "sub/deep/.local.yaml"}) {
        EXPECT_FALSE(path_exists(w1 / gone)) << gone;
    }
    for (auto stays : {".git/y.local.yaml", "env.yaml", "local.yaml"}) EXPECT_TRUE(path_exists(w1 / stays)) << stays;
    EXPECT_TRUE(path_exists(outside / "o.local.yaml"));  // below a link: never followed
    // Links directly inside the mirror folder are deleted, but one deeper inside a kept repository
    // is left as it is.
    EXPECT_TRUE(fs::is_symlink(w1 / "sub" / "link"));
}

// Differs from purge_mirror_folder in two ways: being a repository doesn't save w1, and the kept
// w2 retains its env.local.yaml. The listed "tmpX" doesn't save tmp, so names must match whole.
TEST_F(Mirror, HistoriesKeepOnlyNamedFoldersUntouched) {
    touch(m / "w2" / "env.local.yaml");
    purge_mirror_histories(m, {"w2", "tmpX"});
    EXPECT_EQ(tree(m), (std::set<std::string>{"w2", "w2/.git", "w2/.git/objects", "w2/env.local.yaml"}));
    EXPECT_NO_THROW(purge_mirror_histories(dir.path() / "missing", {"w2"}));
}

TEST_F(Mirror, ListsRealRepositoriesByteOrder) {
    // Byte order puts "B" (42 hex) before "a" (61 hex), where a case-blind sort would give a, b, B
    // or a, B, b.
    for (auto name : {"b", "B", "a"}) make_repo(dir.path() / "list" / name);
    fs::path l = dir.path() / "list";
    fs::create_directories(l / "linked");
    touch(l / "linked" / ".git", "gitdir: /elsewhere\n");  // a linked work tree
    fs::create_directories(l / "plain");
    touch(l / "file");
    fs::create_directory_symlink(outside, l / "repo-link");
    fs::create_directories(l / "git-link");
    // A repository needs .git to be a real directory. Here it is a link to one, and in "linked"
    // above it is a file, so neither folder is listed.
    fs::create_directory_symlink(outside / ".git", l / "git-link" / ".git");
    // The byte ff is not valid UTF-8, so the name is reported with U+FFFD (ef bf bd) in its place
    // and no longer equals the name on disk.
    touch(l / std::string("bad\xff", 4) / ".git" / "HEAD");
    EXPECT_EQ(list_mirror_repositories(l), (Names{"B", "a", "b", "bad\xef\xbf\xbd"}));
    EXPECT_EQ(list_mirror_repositories(dir.path() / "missing"), Names{});
    EXPECT_EQ(list_mirror_repositories(l / "file"), Names{});
    // The same folder that just listed four repositories lists none when reached through a link.
    fs::create_directory_symlink(l, dir.path() / "linked-mirror");
    EXPECT_EQ(list_mirror_repositories(dir.path() / "linked-mirror"), Names{});
}

TEST(DeleteEntry, RemovesReadOnlyTreesAndLinksOnly) {
    TempDir dir;
    fs::path t = dir.path() / "t";
    // Below, this file becomes read-only and its folder loses the write bit. On POSIX it is the
    // folder's bit that blocks removing entries for an ordinary user, so deletion has to get past
    // that first.
    touch(t / "ro" / "f.txt", "x");
    fs::create_directories(dir.path() / "target");
    touch(dir.path() / "target" / "keep.txt");
    fs::create_directory_symlink(dir.path() / "target", t / "ro" / "link");
    ::chmod((t / "ro" / "f.txt").c_str(), 0400);
    ::chmod((t / "ro").c_str(), 0500);
    // False comes back both after a real deletion and for a path that is already gone, so the
    // result doesn't tell whether something was removed.
    EXPECT_FALSE(delete_entry(t));
    EXPECT_FALSE(path_exists(t));
    EXPECT_TRUE(path_exists(dir.path() / "target" / "keep.txt"));
    EXPECT_FALSE(delete_entry(t));  // already gone
}

// An account folder as a signed-in user leaves it.
struct AccountFolder : ::testing::Test {
    TempDir dir;
    fs::path root = dir.path() / "users" / "u1";
    void SetUp() override {
        for (auto f : {"zolvet.db-wal", "zolvet.db.keyparams", "vault.snapshot.json", "ssh/id_ed25519",
                       "mcp/config.json", "certs/c.pem", "scripts/db/a.sql", "temp/x", "notes.txt"}) {
            touch(root / f);
        }
        // This text is not a database, so an attempt to open and clear it would fail. The
        // DefaultsKeepTheEssentialsAndRepositories test reads it back to prove that the file was
        // left alone.
        touch(root / "zolvet.db", "not opened while the sidecar exists");
        make_repo(root / "workspace-mirror" / "w1");
        touch(root / "workspace-mirror" / "w1" / "env.local.yaml");
        fs::create_directories(root / "workspace-mirror" / "plain");
        make_repo(root / "scope-mirror" / "s1");
        make_repo(root / "scope-mirror" / "s2");
    }
};

// Exact listing, so it also proves that certs, scripts, temp, notes.txt, the non-repository
// "plain" and w1/env.local.yaml are gone.
TEST_F(AccountFolder, DefaultsKeepTheEssentialsAndRepositories) {
    purge_account_folder(dir.path(), "u1", {});
    EXPECT_EQ(tree(root), (std::set<std::string>{
                              "mcp", "mcp/config.json", "scope-mirror", "scope-mirror/s1", "scope-mirror/s1/.git",
                              "scope-mirror/s1/.git/objects", "scope-mirror/s2", "scope-mirror/s2/.git",
                              "scope-mirror/s2/.git/objects", "ssh", "ssh/id_ed25519", "vault.snapshot.json",
                              "workspace-mirror", "workspace-mirror/w1", "workspace-mirror/w1/.git",
                              "workspace-mirror/w1/.git/objects", "zolvet.db", "zolvet.db-wal",
                              "zolvet.db.keyparams"}));
    EXPECT_EQ(read_file(root / "zolvet.db"), "not opened while the sidecar exists");
}

TEST_F(AccountFolder, RemovingHistoriesHonoursKeepListsOnlyWhenKeepingLocalData) {
    AccountPurgeOptions o;
    o.remove_local_histories = true;
    // "not valid" holds a blank and would be refused if the list were checked, so a purge without
    // an exception shows the list isn't even looked at.
    o.keep_mirror_ids = {"w1", "not valid"};  // ignored without keep_local_only
    purge_account_folder(dir.path(), "u1", o);
    for (auto gone : {"mcp", "workspace-mirror", "scope-mirror"}) EXPECT_FALSE(path_exists(root / gone)) << gone;
    EXPECT_TRUE(path_exists(root / "ssh"));
}

TEST_F(AccountFolder, KeepLocalOnlyKeepsNamedHistoriesWithTheirLocalFiles) {
    AccountPurgeOptions o;
    o.keep_local_only = true;
    o.remove_local_histories = true;
    o.keep_mirror_ids = {"w1"};
    purge_account_folder(dir.path(), "u1", o);
    EXPECT_EQ(tree(root / "workspace-mirror"),
              (std::set<std::string>{"w1", "w1/.git", "w1/.git/objects", "w1/env.local.yaml"}));
    // Its keep list is empty, so the whole folder goes, including the repositories s1 and s2 that
    // a default purge keeps.
    EXPECT_FALSE(path_exists(root / "scope-mirror"));
}

TEST_F(AccountFolder, RefusalsLeaveTheFolderUntouched) {
    auto before = tree(root);
    AccountPurgeOptions bad_keep;
    bad_keep.keep_local_only = true;
    // "s1" is fine and "s.2" is not. The check runs although remove_local_histories isn't set, and
    // before anything is deleted.
    bad_keep.keep_scope_mirrors = {"s1", "s.2"};
    const std::tuple<std::string, AccountPurgeOptions, std::string> cases[] = {
        {"..", {}, R"(refusing to purge a non-account-id path segment: "..")"},
        {"u1/..", {}, R"(refusing to purge a non-account-id path segment: "u1/..")"},
        {"C:\\u1", {}, R"(refusing to purge a non-account-id path segment: "C:\\u1")"},
        {"u1.", {}, R"(refusing to purge a non-account-id path segment: "u1.")"},
        {"u1 ", {}, R"(refusing to purge a non-account-id path segment: "u1 ")"},
        {std::string("u1\0x", 4), {}, R"(refusing to purge a non-account-id path segment: "u1\0x")"},
        {"u1", bad_keep, R"(refusing to keep a non-workspace-id mirror folder: "s.2")"},
    };
    for (const auto& [id, options, text] : cases) {
        EXPECT_EQ(error_of([&] { purge_account_folder(dir.path(), id, options); }), text);
        // Compared after each case, so a partial purge is tied to the id that caused it.
        EXPECT_EQ(tree(root), before);
    }
}

TEST_F(AccountFolder, MirrorNamesThatAreNotFoldersAreDeleted) {
    fs::remove_all(root / "workspace-mirror");
    touch(root / "workspace-mirror");
    fs::create_directory_symlink(root / "mcp", root / "scope-mirror-link");
    fs::remove_all(root / "scope-mirror");
    // The link leads to the folder that contains this very account, so following it would reach
    // users/u1 again and everything beside it.
    fs::create_directory_symlink(dir.path(), root / "scope-mirror");
    purge_account_folder(dir.path(), "u1", {});
    for (auto gone : {"workspace-mirror", "scope-mirror", "scope-mirror-link"}) {
        // symlink_status looks at the link itself; plain exists would follow it and report a
        // dangling link as gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / gone))) << gone;
    }
    EXPECT_TRUE(path_exists(root / "mcp" / "config.json"));
    EXPECT_TRUE(path_exists(dir.path() / "users"));  // the link's target
}

TEST(AccountPurge, MissingFolderAndSignedOutFolder) {
    TempDir dir;
    EXPECT_NO_THROW(purge_account_folder(dir.path(), "nobody", {}));
    // Purging an unknown account must not create its folder as a side effect.
    EXPECT_FALSE(path_exists(dir.path() / "users" / "nobody"));
    touch(dir.path() / "users" / "_local" / "temp" / "x");
    purge_account_folder(dir.path(), "_local", {});
    EXPECT_TRUE(tree(dir.path() / "users" / "_local").empty());
}

TEST(AccountPurge, LinkedAccountFolderIsNotWalked) {
    TempDir dir;
    touch(dir.path() / "elsewhere" / "precious.txt");
    fs::create_directories(dir.path() / "users");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "users" / "u1");
    // The ending is the system's text for ELOOP, the error that opening a link with O_NOFOLLOW
    // gives on Linux. One link is enough; no loop is involved.
    EXPECT_EQ(error_of([&] { purge_account_folder(dir.path(), "u1", {}); }),
              "failed to read " + (dir.path() / "users" / "u1").string() + ": Too many levels of symbolic links");
    EXPECT_TRUE(path_exists(dir.path() / "elsewhere" / "precious.txt"));
}

TEST(AccountPurge, ClearsTheTablesOfAPlainDatabase) {
    TempDir dir;
    fs::path db = dir.path() / "users" / "u1" / "zolvet.db";
    fs::create_directories(db.parent_path());
    {
        // The inner block closes this connection before the purge works on the same file.
        Connection c = open_sync_connection(db);
        c.execute("INSERT INTO workspaces (id, name, updated_at) VALUES ('w', 'W', 1)");
        c.execute("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES "
                  "('w', 'requests', 'r', 'upsert', '{}', 1), ('vault:v', 'vault_items', 'i', 'upsert', '{}', 1)");
    }
    touch(db.parent_path() / "temp" / "x");
    purge_account_folder(dir.path(), "u1", {});
    Connection c = open_sync_connection(db);
    EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM workspaces"), 0);
    // group_concat joins the remaining scopes, so this one value shows both that the change of "w"
    // is gone and that the vault's is still queued.
    EXPECT_EQ(c.query_one<std::string>("SELECT group_concat(workspace_id) FROM outbox"), "vault:v");
    EXPECT_FALSE(path_exists(db.parent_path() / "temp"));
}

}  // namespace
}  // namespace zolvet::sync
