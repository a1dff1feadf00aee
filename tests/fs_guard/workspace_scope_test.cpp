#include "fs_guard/workspace_scope.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "guard_test_util.h"
#include "lib/app.h"
#include "temp_tree.h"

namespace zolvet::fs_guard {
namespace {

class RegisterWorkspaceScope : public ::testing::Test {
protected:
    RegisterWorkspaceScope() : app_(runtime_, emitter_, paths()) {
        const char* home = std::getenv("HOME");
        if (home) saved_home_ = home;
        ::setenv("HOME", (tree_.root() / "home").c_str(), 1);
        app_.states().manage(std::make_shared<WorkspaceScopes>());
    }
    ~RegisterWorkspaceScope() override {
        if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    lib::AppPaths paths() {
        lib::AppPaths p;
        p.data_dir = tree_.dir("data/com.zolvet.app");
        p.config_dir = tree_.root() / "config/com.zolvet.app";
        p.cache_dir = tree_.root() / "cache/com.zolvet.app";
        return p;
    }
    std::vector<WorkspaceScopes::Entry> entries() { return app_.state<WorkspaceScopes>()->entries(); }

    TempTree tree_;
    Runtime runtime_{{.workers = 1, .blocking = 1, .io_threads = 1}};
    NullEmitter emitter_;
    lib::App app_;
    std::optional<std::string> saved_home_;
};

TEST_F(RegisterWorkspaceScope, AddsOnlyTheCanonicalFolderAndItsGitignoreOnce) {
    std::filesystem::path project = tree_.dir("home/code/api");
    tree_.link("home/api-link", project);
    const std::vector<WorkspaceScopes::Entry> expected = {{project, true, false}, {project / ".gitignore", false, true}};

    EXPECT_EQ(register_workspace_scope(app_, (tree_.root() / "home/api-link/").string()), nullptr);
    EXPECT_EQ(entries(), expected);
    EXPECT_EQ(register_workspace_scope(app_, project.string()), nullptr);
    EXPECT_EQ(entries(), expected);
}

TEST_F(RegisterWorkspaceScope, RefusalsLeaveTheScopeUnchanged) {
    tree_.dir("home/.ssh");
    EXPECT_EQ(refusal_of([&] { register_workspace_scope(app_, "/"); }),
              "workspace_scope_refused: a drive or filesystem root cannot be a workspace folder");
    EXPECT_EQ(refusal_of([&] { register_workspace_scope(app_, (tree_.root() / "home").string()); }),
              "workspace_scope_refused: the home folder (or a folder containing it) cannot be a workspace folder");
    EXPECT_EQ(refusal_of([&] { register_workspace_scope(app_, (tree_.root() / "home/.ssh").string()); }),
              "workspace_scope_refused: a hidden or application folder in your home (.ssh, AppData, Library, ...) "
              "cannot be a workspace folder");
    EXPECT_EQ(refusal_of([&] { register_workspace_scope(app_, (tree_.root() / "data").string()); }),
              "workspace_scope_refused: Zolvet's own data folder cannot be a workspace folder");
    EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace zolvet::fs_guard
