/*
 * Tests which folders may become a workspace and which rule answers when several apply. The
 * fixture builds a home, two own data folders and links to them, and check() runs the guard,
 * giving the refusal text and storing an accepted folder in accepted_. The tables then cover
 * accepted forms, exact refusals and the effect of an unknown home.
 */
#include <gtest/gtest.h>

#include "fs_guard/fs_guard.h"
#include "guard_test_util.h"
#include "temp_tree.h"

namespace zolvet::fs_guard {
namespace {

constexpr std::string_view kNotAbsolute = "workspace_scope_refused: the folder path must be absolute, without \"..\"";
constexpr std::string_view kRoot = "workspace_scope_refused: a drive or filesystem root cannot be a workspace folder";
constexpr std::string_view kHome =
    "workspace_scope_refused: the home folder (or a folder containing it) cannot be a workspace folder";
constexpr std::string_view kHidden =
    "workspace_scope_refused: a hidden or application folder in your home (.ssh, AppData, Library, ...) cannot be a "
    "workspace folder";
constexpr std::string_view kOwnData = "workspace_scope_refused: Zolvet's own data folder cannot be a workspace folder";

class WorkspaceFolder : public ::testing::Test {
protected:
    WorkspaceFolder() {
        home_ = tree_.dir("home");
        // One own folder lies outside the home and the other below the hidden folder .cache, so
        // the own-data rule can be seen both apart from the home rules and in competition with
        // them.
        own_ = tree_.dir("xdg/data/com.zolvet.app");
        own_in_home_ = tree_.dir("home/.cache/com.zolvet.app");
        for (auto d : {"home/projects/api/.cache", "home/.ssh", "home/AppData/Roaming", "home/Library/x",
                       "xdg/data/com.zolvet.app/users", "xdg/data/Com.Zolvet.App", "elsewhere/work"}) {
            tree_.dir(d);
        }
        tree_.file("home/projects/readme.md");
        tree_.link("home/projects/data-link", own_);
        tree_.link("home/projects/home-link", home_);
    }
    // When the guard throws, the assignment does not happen and accepted_ keeps its earlier value.
    // Read it only after this has answered "". Without a home, the guard gets nullopt and the home
    // rules do not apply.
    std::string check(const std::string& text, bool with_home = true) {
        return refusal_of([&] { accepted_ = check_workspace_folder(text, with_home ? std::optional(home_) : std::nullopt, {own_, own_in_home_});
        });
    }

    TempTree tree_;
    path home_;
    path own_;
    path own_in_home_;
    path accepted_;
};

TEST_F(WorkspaceFolder, AcceptsProjectFoldersInCanonicalForm) {
    const std::string h = home_.string();
    struct Case {
        std::string text;
        path canonical;
    };
    const Case cases[] = {
        {h + "/projects/api", home_ / "projects/api"},
        {h + "/projects/api/", home_ / "projects/api"},
        {h + "//projects/./api", home_ / "projects/api"},
        // Only the first level below the home is examined.
        {h + "/projects/api/.cache", home_ / "projects/api/.cache"},
        {tree_.root().string() + "/elsewhere/work", tree_.root() / "elsewhere/work"},
        // A sibling of the own data folder that differs only in case is another folder here.
        {tree_.root().string() + "/xdg/data/Com.Zolvet.App", tree_.root() / "xdg/data/Com.Zolvet.App"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(check(c.text), "");
        EXPECT_EQ(accepted_, c.canonical);
    }
}

TEST_F(WorkspaceFolder, RefusalsCarryTheExactTexts) {
    const std::string h = home_.string();
    const std::string readme = h + "/projects/readme.md";
    struct Case {
        std::string text;
        std::string refusal;
        // Rows that leave this out run with the home known.
        bool with_home = true;
    };
    // The order of the rules shows where several fit. The tree's root contains both the home and
    // the own data, and the home rule answers. The folder xdg contains only own data, so that rule
    // answers. The home itself, checked without a known home, is refused because own_in_home_ lies
    // below it. A missing folder carries the system's error in brackets; readme.md exists but is
    // no folder, so its message has none.
    const Case cases[] = {
        {"projects/api", std::string(kNotAbsolute)},
        {"", std::string(kNotAbsolute)},
        {h + "/projects/../projects/api", std::string(kNotAbsolute)},
        {h + "/missing", "Path is not a directory: " + h + "/missing (No such file or directory)"},
        {readme, "Path is not a directory: " + readme},
        {"/", std::string(kRoot)},
        {"//", std::string(kRoot)},
        {h, std::string(kHome)},
        {h + "/", std::string(kHome)},
        {tree_.root().string(), std::string(kHome)},
        {h + "/projects/home-link", std::string(kHome)},
        {h + "/.ssh", std::string(kHidden)},
        {h + "/AppData/Roaming", std::string(kHidden)},
        {h + "/Library/x", std::string(kHidden)},
        {own_.string(), std::string(kOwnData)},
        {own_.string() + "/users", std::string(kOwnData)},
        {tree_.root().string() + "/xdg", std::string(kOwnData)},
        // With a known home, an own folder below a hidden home folder meets that rule first.
        {own_in_home_.string(), std::string(kHidden)},
        {own_in_home_.string(), std::string(kOwnData), false},
        {h, std::string(kOwnData), false},
        // A link that leads into the own data folder.
        {h + "/projects/data-link", std::string(kOwnData)},
        {h + "/projects/data-link/users", std::string(kOwnData)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(check(c.text, c.with_home), c.refusal);
    }
}

// The home does not exist, so it cannot be made canonical, but its text still lies below
// "elsewhere". With an empty list of own folders, only the home rule can refuse here.
TEST_F(WorkspaceFolder, AnUnresolvableHomeIsComparedAsGiven) {
    path missing_home = tree_.root() / "elsewhere/home-gone";
    EXPECT_EQ(refusal_of([&] { check_workspace_folder((tree_.root() / "elsewhere").string(), missing_home, {}); }),
              kHome);
}

}  // namespace
}  // namespace zolvet::fs_guard
