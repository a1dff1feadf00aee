/*
 * Tests that registering a workspace folder opens exactly that folder in the app's file scope, and
 * that a refused folder opens nothing. The fixture points HOME into a temporary tree and gives a
 * real App an FsScope; the tests call register_workspace_scope and then ask that same scope
 * through allowed().
 */
#include "fs_guard/workspace_scope.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "generated/fs_scope.h"
#include "guard_test_util.h"
#include "lib/app.h"
#include "temp_tree.h"

namespace zolvet::fs_guard {
namespace {

class RegisterWorkspaceScope : public ::testing::Test {
protected:
    // paths() creates a folder in tree_ while app_ is being built, and app_ also receives runtime_
    // and emitter_. All three must stay declared before app_, since members are built in order of
    // declaration.
    RegisterWorkspaceScope() : app_(runtime_, emitter_, paths()) {
        // The value is copied before setenv runs, because the pointer from getenv may not outlive
        // that change.
        if (const char* home = std::getenv("HOME")) saved_home_ = home;
        ::setenv("HOME", (tree_.root() / "home").c_str(), 1);
        app_.states().manage(std::make_shared<generated::FsScope>(app_.paths().data_dir));
    }
    ~RegisterWorkspaceScope() override {
        // HOME belongs to the whole process, so later tests would see the temporary value. An
        // empty optional means it was not set before, which is different from set to "".
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    // Only the data folder is created; the config and cache folders are just names at this point.
    lib::AppPaths paths() {
        lib::AppPaths p;
        p.data_dir = tree_.dir("data/com.zolvet.app");
        p.config_dir = tree_.root() / "config/com.zolvet.app";
        p.cache_dir = tree_.root() / "cache/com.zolvet.app";
        return p;
    }
    bool allowed(const std::filesystem::path& p) { return app_.state<generated::FsScope>()->is_allowed(p); }

    TempTree tree_;
    Runtime runtime_{{.workers = 1, .blocking = 1, .io_threads = 1}};
    NullEmitter emitter_;
    lib::App app_;
    std::optional<std::string> saved_home_;
};

TEST_F(RegisterWorkspaceScope, OpensTheCanonicalFolderAndItsGitignore) {
    std::filesystem::path project = tree_.dir("home/code/api");
    std::filesystem::path other = tree_.dir("home/code/other");
    std::filesystem::path link = tree_.link("home/api-link", project);
    EXPECT_FALSE(allowed(project / "src/main.c"));

    // Success answers nullptr. The folder is given through a link and with a trailing separator,
    // yet the checks below find the real project folder open.
    EXPECT_EQ(register_workspace_scope(app_, link.string() + "/"), nullptr);
    EXPECT_EQ(register_workspace_scope(app_, project.string()), nullptr);  // again: still fine
    EXPECT_TRUE(allowed(project));
    EXPECT_TRUE(allowed(project / "src/main.c"));
    EXPECT_TRUE(allowed(project / ".gitignore"));  // before it exists
    EXPECT_FALSE(allowed(other / "x"));

    // The link's own text was not registered: re-pointed, it opens nothing.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(other, link);
    // The link now leads to "other", which was not registered. Had the link's text been stored,
    // this path would be allowed.
    EXPECT_FALSE(allowed(link / "x"));
    EXPECT_TRUE(allowed(project / "x"));
}

TEST_F(RegisterWorkspaceScope, RefusalsLeaveTheScopeUnchanged) {
    // The constructor only sets HOME to this path; the folder itself is created here so that it
    // can be resolved.
    std::filesystem::path home = tree_.dir("home");
    tree_.dir("home/.ssh");
    EXPECT_EQ(refusal_of([&] { register_workspace_scope(app_, "/"); }),
              "workspace_scope_refused: a drive or filesystem root cannot be a workspace folder");
    EXPECT_EQ(refusal_of([&] { register_workspace_scope(app_, home.string()); }),
              "workspace_scope_refused: the home folder (or a folder containing it) cannot be a workspace folder");
    EXPECT_EQ(refusal_of([&] { register_workspace_scope(app_, (home / ".ssh").string()); }),
              "workspace_scope_refused: a hidden or application folder in your home (.ssh, AppData, Library, ...) "
              "cannot be a workspace folder");
    EXPECT_EQ(refusal_of([&] { register_workspace_scope(app_, (tree_.root() / "data").string()); }),
              "workspace_scope_refused: Zolvet's own data folder cannot be a workspace folder");
    // These paths are asked after all the refusals, so a folder opened before its check failed
    // would show up here. The last one would be allowed if "/" had been registered.
    EXPECT_FALSE(allowed(home / "notes.txt"));
    EXPECT_FALSE(allowed(home / ".ssh/id_ed25519"));
    EXPECT_FALSE(allowed("/etc/hostname"));
}

}  // namespace
}  // namespace zolvet::fs_guard
