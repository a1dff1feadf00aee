/*
 * Covers how a device takes over the meta record of a vault that the cloud already holds: merging
 * settings into a row, judging the cloud's reply before enrolment, and installing the record. The
 * install tests build a CloudMeta sealed under the fixture's key and pass it to
 * apply_incoming_vault_meta, which writes the database row and unlocks the session. Its result is
 * 0 for a fresh install, 1 when a local row was replaced and 2 when the same vault was already
 * here; refusals are thrown as error codes.
 */
#include "vault/sync/cloud_meta.h"

#include <gtest/gtest.h>

#include "vault/crypto/keyblock.h"
#include "vault/crypto/vault_rows.h"
#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

using zolvet::test::error_of;

constexpr std::string_view kWords =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";
constexpr std::string_view kCloudVault = "0191d3a4-5b6c-4d8e-9f00-aabbccddeeff";

TEST(CloudMeta, UpdatedRowTakesOnlyKnownSettings) {
    VaultMetaRow row = meta_row(std::string("{}"));
    row.rev = 4;
    row.bridge_enabled = true;
    row.settings_extra = R"({"lockTimeoutMinutes":5})";
    // A key block and valid settings replace the row's values, rev goes from 4 to 5, and the last
    // argument, 7, becomes updated_at. The bridge flag and the extra settings are not part of the
    // input and must come through untouched.
    VaultMetaRow out = build_updated_meta_row(
        row, Json{{"v", 1}}, Json{{"syncDefault", "inherit"}, {"passkeysEnabled", true}, {"passkeyApproval", "browser"}},
        7);
    EXPECT_EQ(std::make_tuple(out.kdf, out.sync_default, out.passkeys_enabled, out.passkey_approval, out.rev,
                              out.updated_at),
              std::make_tuple(std::optional<std::string>(R"({"v":1})"), std::string("inherit"), true,
                              std::string("browser"), std::int64_t(5), std::int64_t(7)));
    EXPECT_TRUE(out.bridge_enabled);
    EXPECT_EQ(out.settings_extra, row.settings_extra);
    // Without a key block the row keeps its own. Each setting is refused by itself: "always" is no
    // known sync default, "yes" is a string where a boolean is needed, and "APP" is not accepted
    // as an approval value.
    VaultMetaRow kept = build_updated_meta_row(
        row, std::nullopt, Json{{"syncDefault", "always"}, {"passkeysEnabled", "yes"}, {"passkeyApproval", "APP"}}, 7);
    EXPECT_EQ(std::make_tuple(kept.kdf, kept.sync_default, kept.passkeys_enabled, kept.passkey_approval),
              std::make_tuple(row.kdf, row.sync_default, row.passkeys_enabled, row.passkey_approval));
    EXPECT_EQ(build_updated_meta_row(row, std::nullopt, "not an object", 7).sync_default, row.sync_default);
}

TEST(CloudMeta, CheckBeforeEnrol) {
    const std::string local(kVaultId);
    struct Case {
        Json reply;
        std::string error;
    };
    // Only a boolean true counts as found, so the string "true" passes like an absent record,
    // whatever id comes with it. A found record without a usable vault id reads as "offline", and
    // another id is a conflict. For the same id, key block version 3 asks for an update while
    // version 2 passes, as does a payload that can't be parsed.
    const Case cases[] = {
        {Json{{"found", false}, {"vault_id", "other"}}, "<no error>"},
        {Json{{"found", "true"}}, "<no error>"},
        {Json::array(), "<no error>"},
        {Json{{"found", true}, {"vault_id", ""}}, "offline"},
        {Json{{"found", true}}, "offline"},
        {Json{{"found", true}, {"vault_id", "other"}}, "vault_id_conflict"},
        {Json{{"found", true}, {"vault_id", local}, {"payload", R"({"v":1,"kdf":{"v":3}})"}}, "vault_update_required"},
        {Json{{"found", true}, {"vault_id", local}, {"payload", "not json"}}, "<no error>"},
        {Json{{"found", true}, {"vault_id", local}, {"payload", R"({"v":1,"kdf":{"v":2}})"}}, "<no error>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { check_cloud_meta_before_enrol(c.reply, local); }), c.error) << c.reply.dump();
    }
}

class InstallCloudMeta : public VaultDbTest {
protected:
    // The cloud's record of its own vault, sealed under `key_`.
    CloudMeta cloud(std::optional<std::int64_t> version = std::nullopt) {
        vault_core::VaultKdf block;
        // The key check is computed from the vault id and the key together, so both must match
        // those given to the install or the block is refused.
        block.key_check = vault_core::compute_key_check(kCloudVault, key_.view());
        block.updated_at = "2026-12-17T10:00:00Z";
        // Both wraps hold the same key under the same phrase, but each call draws its own salt and
        // nonce. The cheap cost keeps key derivation from slowing the tests.
        auto wrap = [&](std::string_view kind) {
            return vault_core::seal_wrap(1, 1, kCloudVault, kind, "pass phrase", key_.view(), kCheapCost,
                                         "2026-12-17T10:00:00Z", vault_core::random_salt(),
                                         vault_core::random_nonce());
        };
        vault_core::set_wrap(block, "pass", wrap("pass"));
        vault_core::set_wrap(block, "recovery", wrap("recovery"));
        return CloudMeta{std::string(kCloudVault), vault_core::serialize_vault_kdf(block),
                         Json{{"syncDefault", "off"}}, version, 77};
    }
    int install(const CloudMeta& meta, std::optional<std::uint64_t> generation = std::nullopt) {
        return with_vault_state(state_, [&](VaultSession& session) {
            return with_conn([&](sync::Connection& c) {
                // By default the generation is read under the same session lock as the install, so
                // it is current even after earlier installs moved it. A test passes its own value
                // to play a caller whose copy has gone stale.
                return apply_incoming_vault_meta(session, c, kScope, meta, key_.view(),
                                                 generation.value_or(session.generation));
            });
        });
    }
    bool unlocked() {
        return with_vault_state(state_, [](VaultSession& s) { return s.unlocked(); });
    }
    void plant_local(std::string_view vault_id) {
        // The row has no key block. The bridge flag and the extra settings are set so that a test
        // can tell whether a replacement keeps them.
        VaultMetaRow row = meta_row(std::nullopt);
        row.vault_id = std::string(vault_id);
        row.bridge_enabled = true;
        row.settings_extra = R"({"lockOnSuspend":false})";
        with_conn([&](sync::Connection& c) { insert_vault_meta(c, row); });
    }
    void plant_item(bool deleted) {
        with_conn([&](sync::Connection& c) {
            // A tombstone is a row with deleted set and both nonce and data NULL, which is why ?2
            // is bound to the two columns. The item's vault id 'x' matches no vault used here, yet
            // a live item still blocks the install.
            c.execute("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, nonce, data, "
                      "updated_at, deleted) VALUES (lower(hex(randomblob(8))), ?1, 'x', 'note', 'n', 'c', ?2, ?2, 1, ?3)",
                      kScope, deleted ? std::optional<std::string>() : std::optional<std::string>("z"), deleted);
        });
    }

    SecretBytes key_ = test_key(9);
    VaultState state_;
};

TEST_F(InstallCloudMeta, FreshDeviceInstallsAndOpens) {
    EXPECT_EQ(install(cloud()), 0);
    auto row = with_conn([](sync::Connection& c) { return load_vault_meta(c, kScope); });
    ASSERT_TRUE(row);
    EXPECT_EQ(std::make_tuple(row->vault_id, row->sync_default, row->version_ctr, row->server_seq, row->rev),
              std::make_tuple(std::string(kCloudVault), std::string("off"), std::int64_t(1),
                              std::optional<std::int64_t>(77), std::int64_t(1)));
    EXPECT_EQ(with_conn([](sync::Connection& c) { return vault_core::vault_device_get(c, "migrated_from"); }),
              std::string(kCloudVault));
    EXPECT_TRUE(unlocked());
}

TEST_F(InstallCloudMeta, OutcomesAgainstALocalRow) {
    plant_local(kCloudVault);
    EXPECT_EQ(install(cloud()), 2);  // the same vault: nothing written, still locked
    EXPECT_FALSE(unlocked());

    with_conn([](sync::Connection& c) { c.execute("DELETE FROM vault_meta"); });
    plant_local("another-vault");
    plant_item(false);
    // A live item would be stranded if its vault's row were replaced, so the install refuses; with
    // tombstones alone it goes ahead.
    EXPECT_EQ(error_of([&] { install(cloud()); }), "vault_id_conflict");
    with_conn([](sync::Connection& c) { c.execute("DELETE FROM vault_items"); });
    plant_item(true);  // tombstones only
    EXPECT_EQ(install(cloud(5)), 1);
    auto row = with_conn([](sync::Connection& c) { return load_vault_meta(c, kScope); });
    // The vault id and version 5 come from the cloud, while the bridge flag and extra settings
    // stay as this device had them.
    EXPECT_EQ(std::make_tuple(row->vault_id, row->bridge_enabled, row->settings_extra, row->version_ctr),
              std::make_tuple(std::string(kCloudVault), true, std::string(R"({"lockOnSuspend":false})"),
                              std::int64_t(5)));
    EXPECT_TRUE(unlocked());
}

TEST_F(InstallCloudMeta, SettingsKeepTheTimeSealedWithThem) {
    // Installed now, the cloud's settings keep their own time: stamped with
    // the install's, they would outrank a change made on another device
    // before it that reaches the cloud only later.
    struct Case {
        Json settings;
        std::int64_t updated_at;
    };
    // The sealed time becomes milliseconds since the epoch: 03:04:05 is 1767323045 seconds, so
    // 1767323045000, and the fraction .678 adds 678. A missing or unreadable time gives 0.
    const Case cases[] = {
        {Json{{"syncDefault", "off"}, {"updatedAt", "2026-01-02T03:04:05.678Z"}}, 1767323045678},
        {Json{{"syncDefault", "off"}, {"updatedAt", "2026-01-02T03:04:05Z"}}, 1767323045000},
        {Json{{"syncDefault", "off"}}, 0},  // sealed without one: older than any edit
        {Json{{"syncDefault", "off"}, {"updatedAt", "yesterday"}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        // Without this the second round would meet the same vault and return 2 instead of 0. The
        // session stays unlocked between rounds, which doesn't hinder the install.
        with_conn([](sync::Connection& conn) { conn.execute("DELETE FROM vault_meta"); });
        CloudMeta meta = cloud();
        meta.settings = c.settings;
        EXPECT_EQ(install(meta), 0);
        auto row = with_conn([](sync::Connection& conn) { return load_vault_meta(conn, kScope); });
        ASSERT_TRUE(row);
        EXPECT_EQ(std::make_tuple(row->sync_default, row->updated_at), std::make_tuple(std::string("off"), c.updated_at));
    }
}

TEST_F(InstallCloudMeta, RefusalsChangeNothing) {
    // Forgetting the key moves the generation on even though the session is already locked, so the
    // copy taken here no longer matches.
    std::uint64_t stale = with_vault_state(state_, [](VaultSession& s) { return s.generation; });
    with_vault_state(state_, [](VaultSession& s) { forget_vault_key(s); });
    EXPECT_EQ(error_of([&] { install(cloud(), stale); }), "vault_locked");

    CloudMeta foreign = cloud();
    // The check value now belongs to another key, while the install still brings key_.
    foreign.key_block["keyCheck"] = vault_core::compute_key_check(kCloudVault, test_key(1).view());
    EXPECT_TRUE(error_of([&] { install(foreign); }).starts_with("vault_kdf_refused: ")) << error_of([&] {
        install(foreign);
    });
    CloudMeta newer = cloud();
    newer.key_block["v"] = 3;
    EXPECT_EQ(error_of([&] { install(newer); }), "vault_update_required");
    // Counted after all three refusals, so none of them may leave a row behind.
    EXPECT_EQ(with_conn([](sync::Connection& c) { return c.query_one<std::int64_t>("SELECT COUNT(*) FROM vault_meta"); }),
              0);
    EXPECT_FALSE(unlocked());
}

}  // namespace
}  // namespace zolvet::vault::test
