/*
 * Checks how an item's index object is built, which texts pass as JSON object columns, how
 * payloads of a newer build are told apart, and how the device keeps its scope and migration
 * markers. The first tests work on plain values; the VaultTables tests plant staged rows or device
 * values in a real database and query them. Version rules tested on bare texts come back there,
 * applied to staged rows and to the stored key block.
 */
#include "vault/crypto/envelope.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/json_canonical.h"
#include "sync/db/boot.h"
#include "sync/db/sync_fixture.h"
#include "vault/crypto/chain_fixture.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/newer_build.h"
#include "vault/crypto/vault_rows.h"

namespace zolvet::vault_core {
namespace {
using testing::error_text;

// Keeps the object's own member order, so comparing the result also checks where build_item_index
// puts each member.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(ItemIndex, PasswordItem) {
    // The stale u and the old pad must not survive: u is rebuilt from the data's url and lands
    // after sv, and pad is made anew at the end.
    Json meta = {{"type", "password"}, {"name", "Bank"}, {"u", "stale"}, {"pad", "  "}};
    Json data = {{"url", " https://bank.example "}, {"username", ""}, {"totp", " "},
                 {"passkeys", Json::array({Json::object(), Json::object()})}, {"folder", " Money "}};
    Json env = build_item_index(meta, data);
    EXPECT_EQ(keys_of(env), (std::vector<std::string>{"type", "name", "sv", "u", "un", "tk", "pk", "f", "pad"}));
    EXPECT_EQ(env["sv"], 1);
    // The url keeps its spaces while the folder is trimmed; an empty username becomes null, and a
    // blank totp counts as none.
    EXPECT_EQ(env["u"], Json::array({" https://bank.example "}));
    EXPECT_TRUE(env["un"].is_null());
    EXPECT_EQ(env["tk"], false);
    EXPECT_EQ(env["pk"], 2);
    EXPECT_EQ(env["f"], "Money");
    // pad fills the compact text up to a multiple of 256 bytes, so its length gives only a rough
    // idea of the content's size.
    EXPECT_EQ(compact_json(env).size() % 256, 0u);

    Json filled = build_item_index(meta, Json{{"url", "x"}, {"username", " u "}, {"totp", "JBSW"}, {"passkeys", "no"}});
    EXPECT_EQ(filled["un"], " u ");  // as stored
    EXPECT_EQ(filled["tk"], true);
    EXPECT_EQ(filled["pk"], 0);
}

TEST(ItemIndex, PasskeyAndOtherTypes) {
    // Trimming covers Unicode spaces, here U+3000 and U+00A0. The rpId turns into an https
    // address, and the item counts as one passkey; there is no tk member.
    Json env = build_item_index(Json{{"type", "passkey"}, {"name", "pk"}},
                                Json{{"rpId", " site.example\u3000"}, {"userName", "\u00a0ann "}, {"loginId", "L-1"}});
    EXPECT_EQ(keys_of(env), (std::vector<std::string>{"type", "name", "sv", "u", "un", "pk", "l", "f", "pad"}));
    EXPECT_EQ(env["u"], Json::array({"https://site.example"}));
    EXPECT_EQ(env["un"], "ann");
    EXPECT_EQ(env["pk"], 1);
    EXPECT_EQ(env["l"], "L-1");
    EXPECT_TRUE(env["f"].is_null());

    // A type that is not a string is copied as it is but selects no type-specific members, leaving
    // sv, f and pad.
    Json bare = build_item_index(Json{{"name", "n"}, {"type", 5}}, Json{{"folder", "  "}});
    EXPECT_EQ(keys_of(bare), (std::vector<std::string>{"name", "type", "sv", "f", "pad"}));
    EXPECT_TRUE(bare["f"].is_null());
    EXPECT_EQ(keys_of(build_item_index(Json::array(), Json("x"))), (std::vector<std::string>{"sv", "f", "pad"}));
}

TEST(JsonObjectColumn, AcceptsObjectsAndWordsRefusals) {
    // Only JSON's own whitespace may surround the object: space, tab, CR and LF pass, while the
    // form feed below is refused.
    EXPECT_NO_THROW(check_json_object_column("settings_extra", " \t{}\r\n "));
    EXPECT_NO_THROW(check_json_object_column("idx", R"({"a":[1,{"b":null}]})"));
    const std::string not_object = "vault_meta.idx must be a JSON object (its DEFAULT is '{}'), got: ";
    EXPECT_EQ(error_text([] { check_json_object_column("idx", " [] "); }), not_object + " [] ");
    EXPECT_EQ(error_text([] { check_json_object_column("idx", "null"); }), not_object + "null");
    EXPECT_EQ(error_text([] { check_json_object_column("idx", "\"{}\""); }), not_object + "\"{}\"");
    for (std::string_view bad : {"", "{} x", "{}\f", "{"}) {
        EXPECT_TRUE(error_text([&] { check_json_object_column("settings_extra", bad); })
                        .starts_with("vault_meta.settings_extra is not valid JSON: "))
            << bad;
    }
}

TEST(NewerBuild, PayloadVersions) {
    struct Case {
        bool meta;
        const char* text;
        bool newer;
    };
    // An item payload is newer from v 3, a meta payload from v 2 or when its kdf block has v 3.
    // The version must be an integer literal: 3.0, 3e0 and "3" do not count. Broken JSON is not
    // newer even if it starts with a high v, and a v nested in an unrelated member is ignored.
    for (Case c : {Case{false, R"({"v":3})", true}, Case{false, R"({"v":2,"n":"x"})", false},
                   Case{false, R"({"v":3.0})", false}, Case{false, R"({"v":"3"})", false},
                   Case{false, R"({"v":-4})", false}, Case{false, "not json", false},
                   Case{true, R"({"v":2})", true}, Case{true, R"({"v":1,"kdf":{"v":3}})", true},
                   Case{true, R"({"v":1,"kdf":{"v":2}})", false}, Case{true, R"({"v":1,"kdf":null})", false},
                   Case{true, "not json", false}, Case{true, "[3]", false},
                   // Texts the quick look before the full read must not misjudge.
                   Case{true, R"({"kdf":{"v":2},"v":2})", true}, Case{true, R"({"kdf":{"x":"a\"}","v":3}})", true},
                   Case{false, R"({"\u0076":3})", true}, Case{false, R"({"v":1,"v":3})", false},
                   Case{false, R"({"a":{"v":9},"v":2})", false}, Case{false, R"({"v":3} x)", false},
                   Case{false, " {\"v\" :\t3 } ", true}, Case{false, R"({"v":18446744073709551615})", true},
                   Case{false, R"({"v":3e0})", false}, Case{false, R"({"n":"\\","v":3})", true},
                   Case{false, R"({"n":"\\"})", false}, Case{false, R"({"v":3,)", false}}) {
        EXPECT_EQ(blob_version_is_newer(c.meta, c.text), c.newer) << c.meta << " " << c.text;
    }
}

// A real account database in a temporary folder, with hand-made vault rows.
class VaultTables : public ::testing::Test {
protected:
    void stage(const std::string& item, const std::string& data, std::optional<std::string> vault, bool deleted = false) {
        conn.execute("INSERT INTO vault_incoming (item_id, source, deleted, data, vault_id, updated_at, received_at) "
                     "VALUES (?1, 'pull', ?2, ?3, ?4, 1, 1)",
                     item, deleted, data, vault);
    }
    sync::test::TempDir dir;
    sync::Connection conn = sync::open_sync_connection(dir.path() / "zolvet.db");
};

TEST_F(VaultTables, StagedPayloadsFromANewerBuild) {
    stage("b-item", R"({"v":1})", "V");
    stage("a-item", R"({"v":3})", "V");
    stage("b-item", R"({"v":9})", "W");        // another vault
    stage("__meta__", R"({"v":2})", "V", true);  // deleted: ignored although newer
    stage("c-item", R"({"v":4})", std::nullopt);

    // Each id appears once, in the order first staged: b-item's second row adds nothing.
    EXPECT_EQ(list_vault_incoming_item_ids(conn), (std::vector<std::string>{"b-item", "a-item", "__meta__", "c-item"}));
    auto rows = list_vault_incoming_rows(conn, "b-item");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].vault_id, "W");
    // stage() does not fill the version column, so it reads back empty.
    EXPECT_FALSE(rows[1].version);

    // c-item has no vault id and counts for whichever vault is asked about; b-item is newer only
    // in W and stays out.
    StagedUpdate forV = staged_requires_update(conn, std::string("V"));
    EXPECT_EQ(forV.items, (std::set<std::string>{"a-item", "c-item"}));
    EXPECT_FALSE(forV.meta);
    StagedUpdate any = staged_requires_update(conn, std::nullopt);
    EXPECT_EQ(any.items, (std::set<std::string>{"a-item", "b-item", "c-item"}));

    // With no staged rows left, the answer rests on the stored block alone, where 3 is newer, 2 is
    // not, and unreadable text is not either.
    conn.execute("DELETE FROM vault_incoming");
    EXPECT_FALSE(meta_requires_update(MetaRowFields{"V", R"({"v":2})"}, conn));
    EXPECT_TRUE(meta_requires_update(MetaRowFields{"V", R"({"v":3,"x":1})"}, conn));
    EXPECT_FALSE(meta_requires_update(MetaRowFields{"V", "{broken"}, conn));
    EXPECT_FALSE(meta_requires_update(std::nullopt, conn));

    stage("__meta__", R"({"v":1,"kdf":{"v":3}})", "W");
    EXPECT_FALSE(meta_requires_update(MetaRowFields{"V", std::nullopt}, conn));  // filtered by vault id
    EXPECT_TRUE(meta_requires_update(std::nullopt, conn));                       // unfiltered
    EXPECT_TRUE(staged_requires_update(conn, std::nullopt).meta);
}

TEST_F(VaultTables, DatabaseErrorsAreReported) {
    conn.execute("DROP TABLE vault_incoming");
    // A block at v 1 settles nothing, so the staged rows are read and the missing table surfaces
    // as an error rather than as false.
    EXPECT_EQ(error_text([&] { meta_requires_update(MetaRowFields{"V", R"({"v":1})"}, conn); }),
              "no such table: vault_incoming");
    // A stored block from a newer build answers before the staged rows are read.
    EXPECT_TRUE(meta_requires_update(MetaRowFields{"V", R"({"v":3})"}, conn));
}

TEST_F(VaultTables, DeviceScopeAndMigrationMarkers) {
    EXPECT_EQ(device_vault_scope_id(conn), "vault:local");
    vault_device_set(conn, "scope_id", "vault:abc");
    EXPECT_EQ(device_vault_scope_id(conn), "vault:abc");

    EXPECT_FALSE(is_migrated_from(conn, "vault:local"));
    const std::int64_t before = now_ms();
    record_migrated_from(conn, "vault:local");
    EXPECT_TRUE(is_migrated_from(conn, "vault:local"));
    EXPECT_FALSE(is_migrated_from(conn, "VAULT:LOCAL"));
    // The time is stored as decimal text in milliseconds, comparable with now_ms().
    std::int64_t at = std::stoll(*vault_device_get(conn, "migrated_at"));
    EXPECT_GE(at, before);
    record_migrated_from(conn, "vault:other");  // replaces, no second row
    EXPECT_EQ(conn.query_one<std::int64_t>("SELECT COUNT(*) FROM vault_device WHERE key = 'migrated_from'"), 1);
    EXPECT_EQ(vault_device_get(conn, "migrated_from"), "vault:other");

    // Without the table the scope id falls back to the default, although vault:abc was set, while
    // the migration markers report the error, so a failed read is not taken for "not migrated".
    conn.execute("DROP TABLE vault_device");
    EXPECT_EQ(device_vault_scope_id(conn), "vault:local");
    EXPECT_EQ(error_text([&] { is_migrated_from(conn, "x"); }), "no such table: vault_device");
    EXPECT_EQ(error_text([&] { record_migrated_from(conn, "x"); }), "no such table: vault_device");
}

}  // namespace
}  // namespace zolvet::vault_core
