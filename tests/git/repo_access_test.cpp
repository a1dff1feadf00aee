#include "git/repo_access.h"

#include <gtest/gtest.h>

namespace zolvet::git {
namespace {

TEST(RepoLockKey, SpellingsOfOneFolderShareALock) {
    EXPECT_EQ(repo_lock_key("C:\\Data\\Users\\ÄB\\"), "c:/data/users/äb");
    EXPECT_EQ(repo_lock_key("/x/Straße//"), "/x/straße");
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
