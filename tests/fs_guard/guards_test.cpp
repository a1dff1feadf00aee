/*
 * Exercises the guards that take a path, a file name or a certificate id as text and either answer
 * an accepted form or refuse it with an exact message. Most tests build a real folder tree with
 * links in a TempTree, since the results depend on how the file system resolves them. Refused
 * inputs go through refusal_of, which turns a thrown Error into its text; it answers "" on
 * acceptance, so a row that expects a message also fails when the guard lets the input through.
 * Expected paths start from the tree's canonical root, which is why they can be compared directly
 * with the canonical answers.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fs_guard/fs_guard.h"
#include "guard_test_util.h"
#include "lib/app.h"
#include "temp_tree.h"

namespace zolvet::fs_guard {
namespace {

// The tree sets the own data folder beside a user folder with three links into it: one to the
// folder, one to an existing file and one to a name that does not exist. GoogleTest builds a new
// fixture for each test, so links added by one test are not seen by another.
class UserFilePath : public ::testing::Test {
protected:
    UserFilePath() {
        own_ = tree_.dir("data/com.zolvet.app");
        tree_.file("data/com.zolvet.app/zolvet.db");
        projects_ = tree_.dir("projects");
        tree_.file("projects/notes.txt");
        tree_.link("projects/into-data", own_);
        tree_.link("projects/db-link", own_ / "zolvet.db");
        // Creating a symbolic link does not need its target, so this one stays dangling. No test
        // may create that file, or the dangling case would turn into an existing own file with
        // another refusal.
        tree_.link("projects/dangling", own_ / "not-there-yet");
    }
    // The text is passed on exactly as given, because several cases depend on dots, doubled steps
    // or links still being in it.
    path resolve(const std::string& text) { return resolve_user_file_path(text, {own_}); }

    TempTree tree_;
    path own_;
    path projects_;
};

// A file that does not exist yet cannot be resolved as a whole. Its parent is resolved and the
// last name is added: projects-link/new.txt becomes projects/new.txt. An existing file such as
// notes.txt is resolved itself.
TEST_F(UserFilePath, NewFilesJoinTheCanonicalParentAndExistingFilesResolve) {
    tree_.link("projects-link", projects_);
    EXPECT_EQ(resolve((tree_.root() / "projects-link/new.txt").string()), projects_ / "new.txt");
    EXPECT_EQ(resolve((tree_.root() / "projects-link/notes.txt").string()), projects_ / "notes.txt");
    EXPECT_EQ(resolve((projects_ / "./new.txt").string()), projects_ / "new.txt");
}

TEST_F(UserFilePath, RefusalsCarryTheExactTexts) {
    const std::string p = projects_.string();
    const std::string app_owned = "app_owned: Zolvet's own data files cannot be opened or edited from here";
    struct Case {
        std::string text;
        std::string refusal;
    };
    // Messages start with the input where they name it, so the empty text gives a message that
    // begins with a space. The first row would lead back into the projects folder if ".." were
    // followed, yet it is refused: the rule looks at the text, not at where the path ends up. A
    // missing parent is named as the folder, without x.txt, because that is the part that failed
    // to resolve.
    const Case cases[] = {
        {p + "/../projects/x.txt", "path must not contain \"..\""},
        {"..", "path must not contain \"..\""},
        {"", " does not name a file"},
        {"/", "/ does not name a file"},
        {".", ". does not name a file"},
        {"notes.txt", "notes.txt has no parent folder"},
        {p + "/missing/x.txt", "cannot resolve " + p + "/missing: No such file or directory"},
        {own_.string() + "/export.json", app_owned},
        {own_.string() + "/zolvet.db", app_owned},
        // A folder that is a link into the own data: the parent is resolved first.
        {p + "/into-data/zolvet.db", app_owned},
        {p + "/into-data/new.txt", app_owned},
        // An existing file that is a link into the own data.
        {p + "/db-link", app_owned},
        // A dangling link is not written through.
        {p + "/dangling", "cannot resolve " + p + "/dangling: No such file or directory"},
    };
    for (const auto& c : cases) {
        // Names the failing row in the test output; without it each row would report the same
        // source line.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal_of([&] { resolve(c.text); }), c.refusal);
    }
}

// Here the whole path has to exist, and a folder is answered as readily as a file. Links and "."
// steps disappear from the answer, so picked-link/./client.pem comes back as picked/client.pem.
TEST(ResolveLocalUserPath, AnswersTheCanonicalPathOfWhatExistsOutsideTheOwnFolders) {
    TempTree tree;
    path own = tree.dir("data/com.zolvet.app");
    tree.file("data/com.zolvet.app/zolvet.db");
    path file = tree.file("picked/client.pem");
    tree.link("picked-link", tree.root() / "picked");
    tree.link("picked/into-data", own);
    const std::vector<path> owns{own};
    EXPECT_EQ(resolve_local_user_path((tree.root() / "picked-link/./client.pem").string(), owns), file);
    EXPECT_EQ(resolve_local_user_path((tree.root() / "picked").string(), owns), tree.root() / "picked");
    // A sibling whose name only begins with the own folder's name is not inside it.
    path sibling = tree.file("data/com.zolvet.app-other/x.pem");
    EXPECT_EQ(resolve_local_user_path(sibling.string(), owns), sibling);

    const std::string app_owned = "app_owned: Zolvet's own data files cannot be opened or edited from here";
    // Joining paths does not normalise them, so the ".." stays in the text. This guard does not
    // refuse it, unlike resolve_user_file_path: the step is followed, and the message is about
    // nope.pem being absent.
    const std::string missing = (tree.root() / "picked/../nope.pem").string();
    struct Case {
        std::string text;
        std::string refusal;
    };
    const Case cases[] = {
        {own.string(), app_owned},  // the own folder itself counts as inside
        {(own / "zolvet.db").string(), app_owned},
        {(tree.root() / "picked/into-data/zolvet.db").string(), app_owned},
        // The path as given, not a resolved form, is named.
        {missing, "cannot resolve " + missing + ": No such file or directory"},
        {"", "cannot resolve : Invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal_of([&] { resolve_local_user_path(c.text, owns); }), c.refusal);
    }
}

// The name is built as id, underscore, type and the extension of the source file. The source paths
// here need not exist, since only their text supplies the extension; the certs folder must exist.
TEST(CertificateDestination, NamesTheFileAndKeepsItInTheCertsFolder) {
    TempTree tree;
    path certs = tree.dir("certs");
    EXPECT_EQ(certificate_destination(certs, "/home/u/client.PEM", "my-client", "cert"), certs / "my-client_cert.PEM");
    // "bin" stands in when the source has no usable extension: none at all, one of 11 characters,
    // one with a hyphen, or a name such as ".pem" whose only dot is the leading one. Otherwise the
    // last extension is kept with its case, so client.PEM gives PEM and k.tar.gz gives gz.
    EXPECT_EQ(certificate_destination(certs, "/x/ca", "a_1", "ca"), certs / "a_1_ca.bin");
    EXPECT_EQ(certificate_destination(certs, "/x/k.abcdefghijk", "k", "key"), certs / "k_key.bin");  // 11 characters
    EXPECT_EQ(certificate_destination(certs, "/x/k.p-m", "k", "key"), certs / "k_key.bin");
    EXPECT_EQ(certificate_destination(certs, "/x/.pem", "k", "key"), certs / "k_key.bin");
    EXPECT_EQ(certificate_destination(certs, "/x/k.tar.gz", "k", "key"), certs / "k_key.gz");

    struct Case {
        std::string id;
        std::string type;
        std::string refusal;
    };
    // The id becomes part of a file name, so dots and separators are refused: "../x" joined to the
    // folder would lead out of it. Types are matched exactly, so "CA" fails although "ca" passes,
    // and "pem" is an extension, not a type.
    const Case cases[] = {
        {std::string(81, 'a'), "ca", "invalid certificate id"},
        {"", "ca", "invalid certificate id"},
        {"a.b", "ca", "invalid certificate id"},
        {"../x", "ca", "invalid certificate id"},
        {"ok", "CA", "invalid certificate file type: CA"},
        {"ok", "pem", "invalid certificate file type: pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.type);
        EXPECT_EQ(refusal_of([&] { certificate_destination(certs, "/x/c.pem", c.id, c.type); }), c.refusal);
    }
    // The id and type are valid here, which leaves the absent folder as the reason for the
    // refusal.
    EXPECT_EQ(refusal_of([&] { certificate_destination(tree.root() / "none", "/x/c.pem", "a", "ca"); }),
              "certs directory unavailable: No such file or directory");
}

// There are three outcomes to keep apart: the canonical path of a regular file, nullopt when
// nothing exists at a place inside the root, and a refusal for the rest.
TEST(CheckTempPath, OnlyRegularFilesInsideTheRootAreAnswered) {
    TempTree tree;
    path root = tree.dir("acct/temp/responses");
    path body = tree.file("acct/temp/responses/r1.body");
    tree.dir("acct/temp/responses/sub");
    path outside = tree.file("acct/outside.txt");
    tree.link("acct/temp/responses/escape", outside);
    tree.link("root-link", root);

    EXPECT_EQ(check_temp_path(body.string(), root), body);
    EXPECT_EQ(check_temp_path((tree.root() / "root-link/r1.body").string(), root), body);
    // Nothing there: nothing to act on.
    EXPECT_EQ(check_temp_path((root / "gone.body").string(), root), std::nullopt);
    // Both the text and the root come through a link, and the file is absent. The guard still has
    // to see that the path lies inside, or this would be a refusal instead of nullopt.
    EXPECT_EQ(check_temp_path((tree.root() / "root-link/gone.body").string(), tree.root() / "root-link"), std::nullopt);

    const std::string outside_text = "Path is outside the allowed temp directory";
    // Being inside is not enough: the root itself and the folder "sub" are refused because they
    // are not regular files. The link "escape" sits inside but leads out. The two missing files
    // outside the root get the refusal and not nullopt, so absence does not hide that a path is
    // out of bounds.
    const std::string cases[] = {
        root.string(),
        root.string() + "/",
        (root / "sub").string(),
        (root / "escape").string(),
        outside.string(),
        (root / "../missing.body").string(),
        (tree.root() / "elsewhere/missing").string(),
        "",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(refusal_of([&] { check_temp_path(text, root); }), outside_text);
    }
    // r1.body is a file, so looking below it fails with a different error than "not found". Such
    // an error is reported and not taken for an absent file.
    EXPECT_EQ(refusal_of([&] { check_temp_path((body / "x").string(), root); }), "Invalid path: Not a directory");
    EXPECT_EQ(refusal_of([&] { check_temp_path(body.string(), tree.root() / "no-temp"); }),
              "Temp dir unavailable: No such file or directory");
}

// An accepted path has exactly the form users/account/mirror/name below the root, where mirror is
// workspace-mirror or scope-mirror. The last folder need not exist.
TEST(CheckGitRepoPath, OnlyMirrorFoldersBelowTheAccountFolders) {
    TempTree tree;
    path root = tree.dir("data/com.zolvet.app");
    path existing = tree.dir("data/com.zolvet.app/users/acct-1/scope-mirror/team-1");
    tree.link("data-link", root);
    tree.link("data/com.zolvet.app/users/acct-1/workspace-mirror/outside", tree.dir("elsewhere"));
    tree.link("data/com.zolvet.app/users/acct-1/workspace-mirror/dangling", tree.root() / "nowhere/x");
    const std::string r = root.string();

    EXPECT_EQ(check_git_repo_path(existing.string(), root), existing);
    // Resolves before the folder exists.
    EXPECT_EQ(check_git_repo_path(r + "/users/_local/workspace-mirror/ws-1", root),
              root / "users/_local/workspace-mirror/ws-1");
    // The link to the root is resolved and the trailing separator dropped, so the answer has one
    // fixed form whichever way the folder was written.
    EXPECT_EQ(check_git_repo_path((tree.root() / "data-link/users/a/workspace-mirror/w/").string(), root),
              root / "users/a/workspace-mirror/w");

    const std::string refused =
        "git_path_refused: git only works on Zolvet's own repository folders (workspace and scope mirrors)";
    struct Case {
        std::string text;
        std::string refusal;
    };
    // The depth is exact: "w/deeper" is one level too many and "workspace-mirror" alone one too
    // few. "outside" has the right form as text but links elsewhere, so the form must hold after
    // resolving too. The dangling link gets its own message because it cannot be resolved at all.
    const Case cases[] = {
        {"users/a/workspace-mirror/w", refused},
        {r + "/users/a/workspace-mirror/w/../../x", refused},
        {r + "/users/a/workspace-mirror/w/deeper", refused},
        {r + "/users/a/workspace-mirror", refused},
        {r + "/users/a/other-mirror/w", refused},
        {r + "/Users/a/Workspace-Mirror/w", refused},  // the folders are created lower-case
        {r + "/users/acct-1/workspace-mirror/outside", refused},
        {"/etc/passwd", refused},
        {"/", refused},
        {r + "/users/acct-1/workspace-mirror/dangling", "git_path_refused: the folder cannot be resolved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal_of([&] { check_git_repo_path(c.text, root); }), c.refusal);
    }
}

// True means refused, the reverse of what a passing check might suggest.
TEST(LocalOpenGuard, RefusesExtensionsThatRunCode) {
    struct Case {
        std::string_view path;
        bool refused;
    };
    // Case does not count, so EXE and Ps1 are refused. A name whose only dot is the leading one
    // has no extension, which is why ".sh" passes while "run.sh" does not. A trailing separator is
    // ignored: "x.sh/" still counts as an sh file.
    constexpr Case cases[] = {
        {"/d/setup.EXE", true},  {"/d/tool.Ps1", true},    {"run.sh", true},           {"/d/App.AppImage", true},
        {"/d/x.desktop", true},  {"/d/a.settingcontent-ms", true}, {"/d/notes.txt", false}, {"/d/Makefile", false},
        {"/d/archive.tar.gz", false}, {"/d/.bashrc", false}, {"/d/.sh", false},         {"", false},
        {"/d/x.sh/", true},      {"/d/x.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(local_open_guard(c.path), c.refused);
    }
}

TEST(CheckedFileName, TrimsAndRefusesWhatIsNotOneName) {
    EXPECT_EQ(checked_file_name("  query one.sql \t"), "query one.sql");
    // U+3000 and U+00A0 are spaces outside ASCII and take several bytes in UTF-8, so trimming has
    // to recognise whole characters.
    EXPECT_EQ(checked_file_name("\u3000report\u00a0"), "report");
    // 128 is the longest accepted length; the table below refuses 129.
    EXPECT_EQ(checked_file_name(std::string(128, 'a')), std::string(128, 'a'));
    EXPECT_EQ(checked_file_name("..."), "...");
    // Only a single letter before the colon looks like a drive. A digit or two letters in front
    // are accepted, while "C:x" and "z:" are refused.
    EXPECT_EQ(checked_file_name("1:x"), "1:x");
    EXPECT_EQ(checked_file_name("ab:c"), "ab:c");
    // Names are judged after trimming, so " .. " and " c:board " are refused like their bare
    // forms. The explicit length 3 keeps the NUL and the "b" after it; without it the string would
    // end at "a".
    const std::string refused[] = {
        "", "   ", ".", "..", " .. ", "a/b", "a\\b", std::string(129, 'a'), std::string("a\0b", 3),
        "C:x", "z:", " c:board ",
    };
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(refusal_of([&] { checked_file_name(name); }), "Invalid script name");
    }
}

// The answer keeps a fixed order and does not drop duplicates: the data folder is expected twice.
TEST(OwnDataDirs, FourFoldersInOrderSeenThroughLinks) {
    TempTree tree;
    path data = tree.dir("real-data/com.zolvet.app");
    tree.link("data", tree.root() / "real-data");
    tree.link("cache", tree.dir("real-cache"));
    lib::AppPaths paths;
    paths.data_dir = tree.root() / "data/com.zolvet.app";
    paths.config_dir = tree.root() / "config/com.zolvet.app";  // nothing there yet
    paths.cache_dir = tree.root() / "cache/com.zolvet.app";    // not there yet, under a link
    // A folder that does not exist yet is still answered, with the existing part of its path
    // resolved. For the cache, the link leads to real-cache and the missing com.zolvet.app is
    // added behind it.
    EXPECT_EQ(own_data_dirs(paths), (std::vector<path>{data, data, paths.config_dir,
                                                       tree.root() / "real-cache/com.zolvet.app"}));
}

}  // namespace
}  // namespace zolvet::fs_guard

namespace zolvet::fs_guard {
namespace {

// The system reads a path only up to a NUL: "report.eml\0.txt" would name
// report.eml. Every guard that takes a path as text refuses it first, even
// where the path would otherwise pass.
TEST(PathGuards, APathHoldingNulIsRefusedByEveryGuard) {
    TempTree tree;
    path own = tree.dir("data/com.zolvet.app");
    path projects = tree.dir("projects");
    path temp = tree.dir("data/com.zolvet.app/users/a/temp/responses");
    tree.file("data/com.zolvet.app/users/a/temp/responses/r.body");
    tree.file("projects/report.eml");
    const std::string nul_text = "path must not contain a NUL character";
    // The length 5 counts the NUL and the four characters of ".txt"; as a plain literal this would
    // add nothing. Up to the NUL the text names an existing file outside the own folder.
    const std::string report = (projects / "report.eml").string() + std::string("\0.txt", 5);
    // Each lambda has its own type, so std::function lets them share one array. They capture local
    // variables by reference and must run before the test returns.
    const std::function<void()> guards[] = {
        [&] { resolve_user_file_path(report, {own}); },
        [&] { resolve_local_user_path(report, {own}); },
        [&] { check_temp_path((temp / "r.body").string() + std::string("\0x", 2), temp); },
        [&] { check_workspace_folder(projects.string() + std::string("\0", 1), std::nullopt, {own}); },
        [&] { check_git_repo_path((own / "users/a/scope-mirror/t").string() + std::string("\0", 1), own); },
    };
    for (std::size_t i = 0; i < std::size(guards); ++i) {
        // The position in the array tells which guard failed, as all of them expect the same text.
        SCOPED_TRACE(i);
        EXPECT_EQ(refusal_of(guards[i]), nul_text);
    }
}

}  // namespace
}  // namespace zolvet::fs_guard
