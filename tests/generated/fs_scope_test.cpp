/*
 * Exercises the file access rules against a real folder tree, because links and missing files can
 * only be judged on disk. The fixture builds that tree and an FsScope over it; the cases then ask
 * is_allowed, check, require or require_entry about paths, with or without a command scope number.
 * Folders granted at run time are tested on top of the built-in rules, including what stays denied
 * after such a grant. Two plain tests at the end cover the parts below the scope: glob matching in
 * PathPattern and the lookup of user folders in BaseFolders, which changes environment variables
 * and puts them back.
 */
#include "generated/fs_scope.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/error.h"

namespace zolvet::generated {
namespace {

namespace fs = std::filesystem;

// A data folder and a home with the three user folders, in a fresh
// temporary folder; paths in the cases are relative to `root`.
class FsScopeTest : public ::testing::Test {
protected:
    // Builds the tree afresh for each test, so a grant or link made in one case cannot affect
    // another. A failed ASSERT here ends the set-up, and the test body is then not run.
    void SetUp() override {
        char tmpl[] = "/tmp/zolvet-fs-scope-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // mkdtemp has filled in the X characters in place. The canonical form matters because the
        // scope answers resolved paths, and the tests compare those with paths built from root.
        root = fs::canonical(tmpl);
        data = root / "data/com.zolvet.app";
        // Only part of the paths used in the cases exist. Those left out, such as mcp-bridge or
        // users/a/b, test how a path is judged before anything is there.
        for (const char* dir : {"data/com.zolvet.app/users/_local/workspace-mirror/repo/.git",
                                "data/com.zolvet.app/users/_local/workspace-mirror/repo/sub",
                                "data/com.zolvet.app/users/_local/scope-mirror/s1",
                                "data/com.zolvet.app/users/_local/certs", "data/com.zolvet.app/users/_local/mcp",
                                "data/com.zolvet.app/workspace-mirror/repo", "data/com.zolvet.app/extensions/ext/1.0.0",
                                "data/com.zolvet.app/doc-media-outbox", "data/com.zolvet.app/local-workspaces/w1",
                                "data/com.zolvet.app/temp/updates", "home/Downloads", "home/Documents",
                                "home/Desktop", "outside", "project/src"}) {
            fs::create_directories(root / dir);
        }
        for (const char* file : {"data/com.zolvet.app/users/_local/zolvet.db",
                                 "data/com.zolvet.app/users/_local/zolvet.db-wal",
                                 "data/com.zolvet.app/users/_local/vault.snapshot.json.bak",
                                 "data/com.zolvet.app/users/_local/workspace-mirror/repo/.gitignore",
                                 "data/com.zolvet.app/users/_local/workspace-mirror/repo/sub/.gitignore",
                                 "data/com.zolvet.app/users/_local/workspace-mirror/repo/a.json",
                                 "data/com.zolvet.app/workspace-mirror/repo/.gitignore",
                                 "data/com.zolvet.app/extensions/ext/1.0.0/main.js", "data/com.zolvet.app/device.json",
                                 "home/Downloads/a.txt", "home/Downloads/.env", "outside/secret.txt",
                                 "project/src/app.js", "project/.gitignore"}) {
            // The temporary stream closes at the end of the statement, so the file is on disk
            // before the links and the scope are made.
            std::ofstream(root / file) << "x";
        }
        // Three kinds of link: a file link leading out of an allowed folder, a link beside the
        // allowed folders leading into one, and a folder link leading out.
        fs::create_symlink(root / "outside/secret.txt", data / "local-workspaces/w1/link-out");
        fs::create_symlink(data / "local-workspaces/w1", data / "app-settings-link");
        fs::create_symlink(root / "outside", data / "local-workspaces/w1/dir-out");
        // The scope gets its base folders from a callback that reads root and data through this,
        // so both must be set first and the fixture must outlive the scope.
        scope = std::make_unique<FsScope>([this] {
            BaseFolders b;
            b.app_local_data = data;
            b.downloads = root / "home/Downloads";
            b.documents = root / "home/Documents";
            b.desktop = root / "home/Desktop";
            return b;
        });
    }
    void TearDown() override { fs::remove_all(root); }

    // Takes rel below root; an absolute rel would replace root in the join and test a different
    // path.
    bool allowed(const std::string& rel, std::optional<int> command_scope = std::nullopt) {
        return scope->is_allowed(root / rel, command_scope);
    }

    fs::path root, data;
    std::unique_ptr<FsScope> scope;
};

// No command number: the path is judged without any command's own scope.
constexpr std::optional<int> kGlobal = std::nullopt;

TEST_F(FsScopeTest, BuiltInScopesDecideAsListed) {
    struct Case {
        const char* path;  // below the temporary root
        std::optional<int> command_scope;
        bool allowed;
    };
    // The number can change the answer: home/Downloads/a.txt is admitted with 1, 2 and 3, but
    // refused with 4 and with kGlobal. Depth counts too: .gitignore directly in
    // workspace-mirror/repo is admitted, while the one in repo/sub is refused. The database files
    // stay refused even when a command number is given.
    const Case cases[] = {
        {"data/com.zolvet.app/users", kGlobal, false},
        {"data/com.zolvet.app/users/_local", kGlobal, false},
        {"data/com.zolvet.app/users/_local/workspace-mirror", kGlobal, true},
        {"data/com.zolvet.app/users/_local/workspace-mirror/repo/a.json", kGlobal, true},
        {"data/com.zolvet.app/users/_local/workspace-mirror/repo/.gitignore", kGlobal, true},
        {"data/com.zolvet.app/users/_local/workspace-mirror/repo/.git", kGlobal, false},
        {"data/com.zolvet.app/users/_local/workspace-mirror/repo/.git/HEAD", kGlobal, false},
        {"data/com.zolvet.app/users/_local/workspace-mirror/repo/sub/.gitignore", kGlobal, false},
        {"data/com.zolvet.app/workspace-mirror/repo/.gitignore", kGlobal, false},
        {"data/com.zolvet.app/users/_local/zolvet.db", kGlobal, false},
        {"data/com.zolvet.app/users/_local/zolvet.db-wal", 5, false},
        {"data/com.zolvet.app/users/_local/zolvet.db-shm", 3, false},
        {"data/com.zolvet.app/users/_local/ZOLVET.DB", kGlobal, false},
        {"data/com.zolvet.app/users/_local/vault.snapshot.json.bak", 4, false},
        {"data/com.zolvet.app/extensions", kGlobal, false},
        {"data/com.zolvet.app/extensions/ext/1.0.0/main.js", kGlobal, true},
        {"data/com.zolvet.app/extensions/ext/1.0.0/new.js", kGlobal, true},  // does not exist yet
        {"data/com.zolvet.app/doc-media-outbox/new.png", 4, true},
        {"data/com.zolvet.app/doc-media-outbox", kGlobal, true},
        {"data/com.zolvet.app/temp/updates/setup.exe", kGlobal, false},
        {"data/com.zolvet.app/mcp-bridge/installed.json", kGlobal, false},
        {"data/com.zolvet.app/users/_local/mcp/settings.json", kGlobal, false},
        {"data/com.zolvet.app/users/_local/ssh/known_hosts", kGlobal, false},
        {"data/com.zolvet.app/users/_local/certs/c.pem", kGlobal, false},
        {"data/com.zolvet.app/users/_local/temp/responses/r1", kGlobal, false},
        {"data/com.zolvet.app/users/_local/temp/history/responses/r1", kGlobal, true},
        {"data/com.zolvet.app/users/_local/temp/ai/conversations/c.json", kGlobal, true},
        {"data/com.zolvet.app/users/a/b/scope-mirror", kGlobal, false},  // "*" never crosses "/"
        {"data/com.zolvet.app/users/_local/scope-mirror/s1", 5, true},
        {"data/com.zolvet.app/device.json", kGlobal, false},
        {"data/com.zolvet.app/Local-Workspaces/w1", kGlobal, false},  // letter case counts
        {"data/com.zolvet.app/local-workspaces/w1", kGlobal, true},
        // Downloads: whole-file reads and writes only, never listing, removing or hidden names.
        {"home/Downloads/a.txt", 3, true},
        {"home/Downloads/a.txt", 1, true},
        {"home/Downloads/a.txt", 2, true},
        {"home/Downloads/a.txt", 4, false},
        {"home/Downloads/a.txt", kGlobal, false},
        {"home/Downloads", 3, false},
        {"home/Downloads/.env", 3, false},
        {"home/Documents/deep/new/file.txt", 1, true},
        {"home/Desktop/x.txt", 2, true},
        {"outside/secret.txt", 3, false},
    };
    for (const auto& c : cases) {
        // Names the failing row, for example "home/Downloads/a.txt scope 4", with "-" standing for
        // no command number.
        SCOPED_TRACE(std::string(c.path) + " scope " + (c.command_scope ? std::to_string(*c.command_scope) : "-"));
        EXPECT_EQ(allowed(c.path, c.command_scope), c.allowed);
    }
}

TEST_F(FsScopeTest, LinksAndDotDotAreJudgedByWhereTheyLead) {
    // A link inside an allowed folder to a file outside: refused.
    EXPECT_FALSE(allowed("data/com.zolvet.app/local-workspaces/w1/link-out"));
    // Through a linked folder to a file that does not exist yet: refused.
    EXPECT_FALSE(allowed("data/com.zolvet.app/local-workspaces/w1/dir-out/new.txt"));
    // A link outside the scope that leads inside: allowed, as its target.
    EXPECT_TRUE(allowed("data/com.zolvet.app/app-settings-link"));
    // prepare answers the resolved path, which is the form the rules are matched against.
    EXPECT_EQ(FsScope::prepare(data / "app-settings-link"), data / "local-workspaces/w1");
    // ".." in a path that does not exist cannot climb out of an allowed folder.
    EXPECT_FALSE(allowed("data/com.zolvet.app/local-workspaces/../device.json.new"));
    // Neither nope nor the journal file exists, yet the two \"..\" steps must still be worked out:
    // the path comes to users/_local/zolvet.db-journal and is refused.
    EXPECT_FALSE(allowed("data/com.zolvet.app/local-workspaces/nope/../../users/_local/zolvet.db-journal"));
    // Climbing is fine as long as the result stays inside: this one comes to
    // local-workspaces/w2/new.json, although w2 does not exist.
    EXPECT_TRUE(allowed("data/com.zolvet.app/local-workspaces/w1/../w2/new.json"));
}

TEST_F(FsScopeTest, EntryKeepsTheLinkAndBothFormsAreJudged) {
    const fs::path w1 = data / "local-workspaces/w1";
    // inner.txt is never created, so the link dangles; its target must be worked out all the same.
    fs::create_symlink(w1 / "inner.txt", w1 / "link-in");
    // The entry is the link itself, below its resolved folder; the target is where it leads.
    ScopedPath in = scope->require_entry(data / "app-settings-link/link-in");
    // app-settings-link in the folder part is resolved to w1, while the last name, link-in, is
    // kept as it is.
    EXPECT_EQ(in.entry, w1 / "link-in");
    EXPECT_EQ(in.target, w1 / "inner.txt");
    // A trailing separator or "." still names the link, never what it leads to.
    EXPECT_EQ(FsScope::prepare_entry(w1 / "dir-out/"), w1 / "dir-out");
    EXPECT_EQ(FsScope::prepare_entry(w1 / "dir-out/."), w1 / "dir-out");
    // Allowed only when both are: a link inside leading out, and a link
    // outside leading in, are refused.
    EXPECT_THROW(scope->require_entry(w1 / "link-out"), Error);
    // The link's own place in the data folder is outside the scope, which is enough for
    // require_entry to refuse. The next line shows that require judges the same path by its target
    // alone.
    EXPECT_THROW(scope->require_entry(data / "app-settings-link"), Error);
    EXPECT_NO_THROW(scope->require(data / "app-settings-link"));
}

TEST_F(FsScopeTest, RunTimeFoldersGrowTheScopeButNeverPastTheDenyList) {
    const fs::path project = root / "project";
    EXPECT_FALSE(scope->is_allowed(project / "src/app.js"));
    scope->allow_directory(project, true);
    // The hidden file needs a grant of its own, since the recursive folder grant does not reach
    // names with a leading dot; src/.env below stays refused.
    scope->allow_file(project / ".gitignore");
    EXPECT_TRUE(scope->is_allowed(project));
    EXPECT_TRUE(scope->is_allowed(project / "src/app.js"));
    EXPECT_TRUE(scope->is_allowed(project / "src/new/deeper.txt"));
    EXPECT_TRUE(scope->is_allowed(project / ".gitignore"));
    EXPECT_FALSE(scope->is_allowed(project / ".git/config"));
    EXPECT_FALSE(scope->is_allowed(project / "src/.env"));
    // A grant ends at a path separator: projectx merely starts with the same letters as project.
    EXPECT_FALSE(scope->is_allowed(root / "projectx"));

    // A folder picked non-recursively opens its direct children only.
    scope->allow_directory(root / "outside", false);
    EXPECT_TRUE(scope->is_allowed(root / "outside/secret.txt"));
    EXPECT_FALSE(scope->is_allowed(root / "outside/a/b.txt"));

    // Even the whole data folder picked at run time leaves the deny list out.
    scope->allow_directory(data, true);
    // notes.txt is not on disk; the grant alone opens it, which proves that the refusals below
    // come from the deny list and not from a failed grant.
    EXPECT_TRUE(scope->is_allowed(data / "notes.txt"));
    EXPECT_FALSE(scope->is_allowed(data / "device.json"));
    EXPECT_FALSE(scope->is_allowed(data / "users/_local/zolvet.db"));
    EXPECT_FALSE(scope->is_allowed(data / "users/_local/certs/c.pem"));

    // A relative form is kept but never matches: checked paths are absolute.
    const fs::path cwd = fs::current_path();
    // The working folder is changed so that the relative name would mean root/outside if it were
    // resolved.
    fs::current_path(root);
    scope->allow_directory("outside", true);
    // The earlier grant of this folder was not recursive, so a/b.txt would open only if the
    // relative recursive grant had taken effect.
    EXPECT_FALSE(scope->is_allowed(root / "outside/a/b.txt"));
    // The working folder belongs to the whole process, so it is put back before TearDown deletes
    // root.
    fs::current_path(cwd);
}

TEST_F(FsScopeTest, RefusalNamesThePathAsGiven) {
    // Holds a \"..\" on purpose: the message must repeat this text and not the resolved
    // data/device.json.
    const std::string given = (data / "local-workspaces/../device.json").string();
    // check reports a refusal as a text and an admitted path as nullopt, whereas require throws
    // the same text as an Error.
    EXPECT_EQ(scope->check(given), "forbidden path: " + given);
    try {
        scope->require(given);
        // Reached only if require returns; without it a missing exception would let the test pass
        // silently.
        FAIL() << "require admitted a denied path";
    } catch (const Error& e) {
        EXPECT_EQ(e.text(), "forbidden path: " + given);
    }
    EXPECT_EQ(scope->check(data / "local-workspaces/w1"), std::nullopt);
    // On success require hands back the cleaned path, here without the \"./\", so that callers can
    // go on with the form that was judged.
    EXPECT_EQ(scope->require(data / "local-workspaces/./w1"), data / "local-workspaces/w1");
}

// Pins the wildcard rules on their own, without touching the disk.
TEST(PathPattern, GlobRules) {
    struct Case {
        const char* glob;
        const char* path;  // below /base
        bool matches;
    };
    const Case cases[] = {
        {"a/*", "a/b", true},
        {"a/*", "a/b/c", false},
        {"a/*", "a", false},
        {"a/*", "a/.b", false},
        {"a/.*", "a/.b", true},
        {"a/**", "a", false},
        {"a/**", "a/b", true},
        {"a/**", "a/b/c/d", true},
        {"a/**", "a/b/.c/d", false},
        {"a/**/z", "a/z", true},
        {"a/**/z", "a/b/c/z", true},
        {"a/**/z", "a/.b/z", false},
        {"db*", "db", true},
        {"db*", "db-wal", true},
        {"db*", "xdb", false},
        {"*.txt", ".x.txt", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"**", "x", true},
        {"**", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.glob) + " ~ " + c.path);
        EXPECT_EQ(PathPattern::under("/base", c.glob).matches(fs::path("/base") / c.path), c.matches);
    }
    // Base folders are literal: glob characters in them mean themselves.
    EXPECT_TRUE(PathPattern::under("/we*rd", "x").matches("/we*rd/x"));
    // With the star read as a wildcard, /we*rd would take /weeerd; it must not, because a folder's
    // real name may hold glob characters.
    EXPECT_FALSE(PathPattern::under("/we*rd", "x").matches("/weeerd/x"));
}

// Points HOME and XDG_CONFIG_HOME at a temporary folder, so the result does not depend on the
// account that runs the test.
TEST(BaseFolders, UserFoldersComeFromTheUserDirsFile) {
    char tmpl[] = "/tmp/zolvet-userdirs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path home = tmpl;
    fs::create_directories(home / "cfg");
    // One entry for each form: a folder below $HOME, $HOME itself, and an absolute path elsewhere.
    std::ofstream(home / "cfg/user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"
                                                  "XDG_DESKTOP_DIR=\"$HOME/\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n";
    const char* old_home = std::getenv("HOME");
    const char* old_config = std::getenv("XDG_CONFIG_HOME");
    // Copied because setenv may invalidate what getenv returned. The old pointers serve later only
    // to tell whether a variable was set.
    std::string saved_home = old_home ? old_home : "", saved_config = old_config ? old_config : "";
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    BaseFolders b = BaseFolders::from_environment("/data");
    EXPECT_EQ(b.downloads, home / "Fetched");
    EXPECT_EQ(b.documents, fs::path("/srv/docs"));
    EXPECT_EQ(b.desktop, std::nullopt);  // the home folder itself is never opened
    // With neither the variable nor the file left, the lookup must fall back to the usual folder
    // name below HOME.
    unsetenv("XDG_CONFIG_HOME");
    fs::remove(home / "cfg/user-dirs.dirs");
    b = BaseFolders::from_environment("/data");
    EXPECT_EQ(b.downloads, home / "Downloads");
    if (old_home) setenv("HOME", saved_home.c_str(), 1);
    // Already unset above, so it is put back only if it had a value before.
    if (old_config) setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
    fs::remove_all(home);
}

}  // namespace
}  // namespace zolvet::generated
