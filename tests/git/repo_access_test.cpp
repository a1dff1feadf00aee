/*
 * Covers the helpers around opening a repository: the lock shared by spellings of one folder,
 * defaults for blank text, the fallback commit identity and the list of conflicted paths. The
 * tests that use libgit2 objects start and shut down the library themselves; the last one also
 * needs a git program and a shell.
 */
#include "git/repo_access.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace zolvet::git {
namespace {

TEST(RepoLockKey, SpellingsOfOneFolderShareALock) {
    // Lower-casing reaches beyond ASCII, Ä to ä, but ß stays ß and is not spelled out as ss.
    EXPECT_EQ(repo_lock_key("C:\\Data\\Users\\ÄB\\"), "c:/data/users/äb");
    EXPECT_EQ(repo_lock_key("/x/Straße//"), "/x/straße");
    // Addresses are compared because the lock works by identity: two objects for one folder would
    // not keep operations on it apart.
    EXPECT_EQ(&repo_lock_for_path("/m/REPO/"), &repo_lock_for_path("\\m\\repo"));
    EXPECT_NE(&repo_lock_for_path("/m/repo"), &repo_lock_for_path("/m/repo2"));
}

TEST(NonBlankOr, KeepsUntrimmedTextAndDefaultsBlanks) {
    EXPECT_EQ(non_blank_or(std::string(" \t"), "origin"), "origin");
    EXPECT_EQ(non_blank_or(std::nullopt, "main"), "main");
    EXPECT_EQ(non_blank_or(std::string(" dev "), "main"), " dev ");
}

TEST(DefaultCommitSignature, FallsBackToOurIdentity) {
    git_libgit2_init();
    // A name of blanks and an empty email both count as not given.
    SignaturePtr s = default_commit_signature(std::string("  "), std::string());
    EXPECT_STREQ(s->name, "Zolvet");
    EXPECT_EQ(std::string(s->email), kDefaultCommitEmail);
    s = default_commit_signature(std::string(" Ann "), std::nullopt);
    // Handed over unchanged; libgit2 itself trims the blanks around it.
    EXPECT_STREQ(s->name, "Ann");
    git_libgit2_shutdown();
}

}  // namespace
}  // namespace zolvet::git

namespace zolvet::git {
namespace {

TEST(ConflictPaths, ListsEachConflictedPathOnce) {
    git_libgit2_init();
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("zolvet-conflicts-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    // Both branches change d/a.txt after a common commit, so the merge conflicts there, while
    // b.txt stays untouched and must not be listed. The environment supplies an identity and keeps
    // the machine's git settings out. A conflicted merge exits with an error, which "|| true"
    // hides from set -e.
    std::string script = "set -e; export GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent GIT_AUTHOR_NAME=T GIT_AUTHOR_EMAIL=t@x "
                         "GIT_COMMITTER_NAME=T GIT_COMMITTER_EMAIL=t@x; git init -q -b main '" + dir.string() +
                         "'; cd '" + dir.string() +
                         "'; mkdir d; echo a > d/a.txt; echo b > b.txt; git add -A; git commit -qm base; "
                         "git checkout -qb other; echo theirs > d/a.txt; git commit -qam theirs; git checkout -q main; "
                         "echo ours > d/a.txt; git commit -qam ours; git merge -q other >/dev/null 2>&1 || true";
    ASSERT_EQ(std::system(script.c_str()), 0);
    RepoPtr repo = open_repository(dir.string());
    git_index* raw = nullptr;
    ASSERT_EQ(git_repository_index(&raw, repo.get()), 0);
    IndexPtr index(raw);
    // The index holds the base, ours and theirs entries for this file, yet its path may appear
    // only once.
    EXPECT_EQ(conflict_paths(index.get()), std::vector<std::string>{"d/a.txt"});
    // Repository and index are freed here because their handles must be gone before libgit2 shuts
    // down.
    repo.reset();
    index.reset();
    std::filesystem::remove_all(dir);
    git_libgit2_shutdown();
}

}  // namespace
}  // namespace zolvet::git
