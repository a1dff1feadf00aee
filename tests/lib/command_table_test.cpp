/*
 * Pins the command table's size, its count of synchronous commands and the form of its names, then
 * checks that find_command maps a name to its index by exact match only.
 */
#include "lib/command_table.h"

#include <gtest/gtest.h>

#include <set>

namespace zolvet::lib {
namespace {

TEST(CommandTable, ShapeOfTheSurface) {
    auto table = command_table();
    ASSERT_EQ(table.size(), 297u);
    std::set<std::string_view> names;
    std::size_t sync = 0;
    for (const auto& c : table) {
        names.insert(c.name);
        if (c.mode == Mode::Sync) ++sync;
        EXPECT_GE(c.name.size(), 7u);
        EXPECT_LE(c.name.size(), 36u);
        EXPECT_EQ(c.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos) << c.name;
    }
    EXPECT_EQ(names.size(), 297u);
    EXPECT_EQ(sync, 42u);
}

TEST(CommandTable, EveryNameFindsItselfAndNearMissesFindNothing) {
    auto table = command_table();
    for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(find_command(table[i].name), i) << table[i].name;
    // "ws_sen" and "vault_" have 6 characters, under the minimum of 7, and the snapshots name has
    // 37, over the maximum of 36; "ws_sendx" has an allowed length and must fail on its text.
    for (std::string_view miss : {"Vault_Unlock", "vault_unlock ", "vault_", "", "ws_sen", "ws_sendx",
                                  "workspace_db_apply_external_snapshots", "plugin:fs|read"}) {
        EXPECT_EQ(find_command(miss), std::nullopt) << miss;
    }
    auto unlock = find_command("vault_unlock");
    ASSERT_TRUE(unlock);
    EXPECT_EQ(table[*unlock].mode, Mode::Async);
    EXPECT_EQ(table[*find_command("ws_send")].mode, Mode::Sync);
}

}  // namespace
}  // namespace zolvet::lib
