/*
 * Tests how vault rows are read from SQLite and turned into JSON and back. Database reads go by
 * column position and check the storage class, while JSON reads go by member name, so the order of
 * members is free.
 */
#include "vault/session/rows.h"

#include <gtest/gtest.h>

#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

class VaultRows : public VaultDbTest {};

// The select list and read_item_row must agree on the column order, because values are taken by
// position. The id has to exist.
VaultItemRow read_item(sync::Connection& conn, std::string_view id) {
    sync::Statement st = conn.prepare("SELECT " + std::string(kItemColumns) + " FROM vault_items WHERE id = ?1");
    st.bind(1, id);
    EXPECT_TRUE(st.step());
    return read_item_row(st);
}

TEST_F(VaultRows, ItemColumnsMapByPositionBooleansFromAnyNonZero) {
    with_conn([&](sync::Connection& c) {
        add_item(c, "live-without-body", false, false);
        c.execute("UPDATE vault_items SET favorite = 2 WHERE id = 'live-without-body'");
        VaultItemRow row = read_item(c, "live-without-body");
        EXPECT_TRUE(row.favorite);
        EXPECT_FALSE(row.deleted);
        EXPECT_EQ(row.nonce, std::nullopt);
        EXPECT_EQ(row.data, std::nullopt);
        EXPECT_EQ(row.sync_mode, "inherit");
        EXPECT_EQ(row.idx, "{}");
        EXPECT_EQ(row.version, 1);
    });
}

TEST_F(VaultRows, AColumnOfTheWrongStorageClassFailsTheWholeRead) {
    with_conn([&](sync::Connection& c) {
        add_item(c, "a", false, true);
        // SQLite column types are only affinities: text that is no number stays text, and the 1.5
        // below stays real. The reader refuses both instead of converting them.
        c.execute("UPDATE vault_items SET version = 'seven' WHERE id = 'a'");
        EXPECT_EQ(error_of([&] { read_item(c, "a"); }), "column 12 (version): expected integer, found text");
        insert_vault_meta(c, meta_row(std::nullopt));
        c.execute("UPDATE vault_meta SET rev = 1.5");
        EXPECT_EQ(error_of([&] { load_vault_meta(c, kScope); }), "column 11 (rev): expected integer, found real");
    });
}

TEST(VaultRowJson, EveryMemberWrittenReadBackByNameExtrasDropped) {
    VaultMetaRow row = meta_row(std::nullopt);
    Json json = to_json(row);
    EXPECT_TRUE(json.contains("kdf") && json["kdf"].is_null());
    EXPECT_EQ(json.begin().key(), "workspace_id");
    EXPECT_EQ(json.size(), 14u);

    // An unknown member comes first and the rest in reverse, so a reader that went by place would
    // mix up the values.
    Json reordered = Json::object();
    reordered["newer_member"] = 1;
    for (auto it = json.rbegin(); it != json.rend(); ++it) reordered[it.key()] = it.value();
    EXPECT_EQ(to_json(meta_row_from_json(reordered)), json);

    Json bad = json;
    bad["rev"] = "x";
    EXPECT_EQ(error_of([&] { meta_row_from_json(bad); }),
              "invalid type: string \"x\", expected i64 in struct VaultMetaRow");
}

}  // namespace
}  // namespace zolvet::vault::test
