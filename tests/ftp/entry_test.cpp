#include "ftp/entry.h"

#include <gtest/gtest.h>

namespace zolvet::ftp {
namespace {

FtpEntry named(std::string name, bool is_dir = false) {
    FtpEntry e;
    e.name = std::move(name);
    e.is_dir = is_dir;
    return e;
}

std::vector<std::string> order_of(std::vector<FtpEntry> entries) {
    sort_entries(entries);
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name + (e.path.empty() ? "" : "#" + e.path));
    return out;
}

TEST(FtpEntries, SortOrder) {
    EXPECT_EQ(order_of({named("b"), named("A", true), named("a")}), (std::vector<std::string>{"A", "a", "b"}));
    EXPECT_EQ(order_of({named("alpha"), named("Zeta", true)}), (std::vector<std::string>{"Zeta", "alpha"}));
    // Equal lower-cased names keep the listing's order; a prefix comes first.
    FtpEntry first = named("README");
    first.path = "1";
    FtpEntry second = named("readme");
    second.path = "2";
    EXPECT_EQ(order_of({named("readme.md"), first, second}), (std::vector<std::string>{"README#1", "readme#2", "readme.md"}));
    // Full lower case: "ΟΔΟΣ" lower-cases with a final sigma, so it sorts
    // equal to "οδος" and after "οδοσα" ("ς" U+03C2 < "σ" U+03C3).
    FtpEntry greek_upper = named("ΟΔΟΣ");
    greek_upper.path = "1";
    EXPECT_EQ(order_of({named("οδοσα"), greek_upper, named("οδος")}),
              (std::vector<std::string>{"ΟΔΟΣ#1", "οδος", "οδοσα"}));
    // Byte order of UTF-8, not code units or locale collation.
    EXPECT_EQ(order_of({named("é"), named("z"), named("\xF0\x9F\x98\x80")}),
              (std::vector<std::string>{"z", "é", "\xF0\x9F\x98\x80"}));
}

TEST(FtpEntries, SafeNames) {
    for (std::string_view name : {"a", ".hidden", "1:x", "a b", "xy:z", "C"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(is_safe_entry_name(name));
    }
    for (std::string_view name : std::vector<std::string_view>{"", ".", "..", "a/b", "a\\b", std::string_view("a\0b", 3), "C:", "z:foo"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(is_safe_entry_name(name));
    }
}

TEST(FtpEntries, JoinRemotePath) {
    struct Case {
        std::string_view folder, name, expected;
    };
    for (const Case& c : {Case{"/", "a", "/a"}, Case{"///", "a", "/a"}, Case{"", "a", "a"},
                          Case{"/srv/www/", "a", "/srv/www/a"}, Case{"dir", "a", "dir/a"}, Case{"d\\", "a", "d\\/a"}}) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(join_remote_path(c.folder, c.name), c.expected);
    }
}

TEST(FtpEntries, JsonKeepsNullsAndKeyOrder) {
    FtpEntry e = named("f");
    e.path = "/f";
    EXPECT_EQ(entry_json(e).dump(),
              R"({"name":"f","path":"/f","isDir":false,"size":0,"mtime":null,"permissions":null,"isSymlink":false})");
    // The text writer of whole listings says the same as the tree.
    FtpEntry odd = named("a \"q\" \\ \x01 \xC3\xA9", true);
    odd.path = "/x/" + odd.name;
    odd.size = 18446744073709551615ull;
    odd.mtime = -5;
    odd.permissions = "755";
    odd.is_symlink = true;
    EXPECT_EQ(entries_json_text({}), "[]");
    EXPECT_EQ(Json::parse(entries_json_text({e, odd})), Json::array({entry_json(e), entry_json(odd)}));
    EXPECT_EQ(entries_json_text({e, odd}), Json::array({entry_json(e), entry_json(odd)}).dump());
}

}  // namespace
}  // namespace zolvet::ftp
