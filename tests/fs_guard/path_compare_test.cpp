/*
 * Checks path comparison that works on text alone, so no tree is built and neither links nor
 * existence play a part. Paths are split into components, and the containment, parent and ".."
 * checks are all tested as rules about those components.
 */
#include "fs_guard/path_compare.h"

#include <gtest/gtest.h>

namespace zolvet::fs_guard {
namespace {

struct WithinCase {
    std::string_view path;
    std::string_view root;
    bool within;
};

// Comparing components instead of characters is what keeps /data/sharedother out of /data/shared,
// although the one text begins with the other.
constexpr WithinCase kWithin[] = {
    {"/data/shared/x.txt", "/data/shared", true},
    {"/data/shared", "/data/shared", true},     // a path is within itself
    {"/data/shared/", "/data/shared", true},    // trailing separators count for nothing
    {"/data/shared", "/data/shared///", true},
    {"/data//shared/./x", "/data/shared", true},
    {"/data/SharedOther", "/data/Shared", false},
    {"/data/sharedother", "/data/shared", false},
    {"/Data/Shared/x", "/data/shared", false},  // case counts on Linux
    {"/data", "/data/shared", false},
    {"/anything", "/", true},
    {"/x", "", false},                          // an empty root contains nothing
    {"", "", false},
    {"data/shared/x", "/data/shared", false},   // relative is not under an absolute root
    {"/data/shared/../../etc", "/data/shared", true},  // textual only: callers refuse ".." first
};

TEST(PathIsWithin, ComparesWholeComponentsExactly) {
    for (const auto& c : kWithin) {
        SCOPED_TRACE(std::string(c.path) + " in " + std::string(c.root));
        EXPECT_EQ(path_is_within(std::string(c.path), std::string(c.root)), c.within);
    }
}

TEST(LexicalPath, ParentTextDropsTheLastName) {
    struct Case {
        std::string_view path;
        std::string_view parent;
    };
    // A trailing "." or separator is not a name, so "/a/b/." still has the parent "/a". A leading
    // "." is kept: "./b" gives "." while "b" gives "". The root is its own parent.
    constexpr Case cases[] = {
        {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a/b/.", "/a"}, {"/a", "/"},   {"a/b", "a"},
        {"b", ""},      {"./b", "."},    {"//a//b", "/a"}, {"/", "/"},    {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(LexicalPath::split(c.path).parent_text(), c.parent);
    }
}

// ".." is kept as a component and not folded away, so it can be found afterwards. Dots within a
// longer name, as in "..b", do not count.
TEST(ComparisonComponents, RootNamesAndParentReferences) {
    EXPECT_EQ(comparison_components(std::string_view("/a/./b/../c/")),
              (std::vector<std::string>{"/", "a", "b", "..", "c"}));
    EXPECT_TRUE(has_parent_reference("/a/../b"));
    EXPECT_TRUE(has_parent_reference(".."));
    EXPECT_FALSE(has_parent_reference("/a/..b/c.."));
}

}  // namespace
}  // namespace zolvet::fs_guard
