/*
 * Reads the items of a vault into one JSON document and builds exports from it, either plain or
 * sealed under a password. The fixture stores the vault's meta row and adds item rows sealed under
 * key_; document() reads them with that key directly, while build_vault_export needs the key
 * installed by unlock() first. A build checks the password rules, then the vault state and the
 * key, and measures the derivation costs with both locks free. The last test opens sealed exports
 * and checks the refusals.
 */
#include "vault/export/build_export.h"

#include <gtest/gtest.h>

#include "vault/crypto/aad.h"
#include "vault/crypto/wire.h"
#include "vault/export/export_envelope.h"
#include "vault/export/export_items.h"
#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {
namespace {

class ExportItems : public VaultDbTest {
protected:
    // The meta row carries a block made from key_, which is what build_vault_export later holds
    // the session's key against. The members are initialized before this body runs, so key_ is
    // ready.
    ExportItems() {
        with_conn([&](sync::Connection& c) {
            insert_vault_meta(c, meta_row(to_compact(vault_core::serialize_vault_kdf(cheap_block(key_.view(), "pass", kWords)))));
        });
    }

    // A row of the scope; `value` sealed under `key` when given.
    void add(std::string_view id, std::string_view type, std::string_view name, const std::optional<Json>& value,
             bool favorite = false, bool deleted = false, const SecretBytes* key = nullptr) {
        // Without a value both stay empty, which makes a row that has no payload to export.
        std::optional<std::string> nonce, data;
        if (value) {
            // The item id goes into the associated data, so the payload opens only in the row with
            // this id.
            vault_core::SealedEnvelope sealed = vault_core::seal_vault_json(
                (key ? *key : key_).view(), vault_core::item_aad(kVaultId, id), *value);
            nonce = sealed.nonce;
            data = sealed.ciphertext;
        }
        with_conn([&](sync::Connection& c) {
            c.execute("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, favorite, created_at, "
                      "nonce, data, updated_at, deleted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'now', ?7, ?8, 1, ?9)",
                      id, kScope, kVaultId, type, name, favorite, nonce, data, deleted);
        });
    }

    std::string document(std::int64_t now = 1'700'000'000) {
        // The text is copied out of the wiped buffer into an ordinary string so that the tests can
        // compare it.
        return with_conn([&](sync::Connection& c) {
            WipedString text = read_items_for_export(c, kScope, kVaultId, key_.view(), now);
            return std::string(text.data(), text.size());
        });
    }

    void unlock() {
        // Installs a clone, as the fixture still needs key_ to seal rows.
        with_vault_state(state_, [&](VaultSession& s) { install_data_key(s, key_.clone()); });
    }

    SecretBytes key_ = test_key(3);
    VaultState state_;
};

TEST_F(ExportItems, TheDocumentTextIsFixed) {
    // Two of these fields, passkeys and passkeysDeleted, must be missing from the result, even
    // though one of them is an empty list. The others keep their stored order.
    add("a", "password", "Mail",
        Json::parse(R"({"username":"ann","passkeys":[{"credentialId":"c1","privateKey":"k"}],)"
                    R"("password":"p\"w\\\n\u0001\u00e9/","passkeysDeleted":[],"extra":{"empty":{},"list":[],"n":-1.5}})"),
        true);
    // This row and the next three must all be left out: by its name, as deleted, by its type and
    // for lack of data. Row f stays in and shows that a payload need not be an object.
    add("b", "note", "__internal", Json{{"x", 1}});
    add("c", "note", "Gone", std::nullopt, false, true);
    add("d", "passkey", "Passkey row", Json{{"loginId", "a"}});
    add("e", "note", "No data", std::nullopt);
    add("f", "note", "Numbers", Json::parse(R"([1,"two",null,true])"));

    // The comparison is on bytes: two blanks of indent, empty containers on one line, the control
    // character escaped, and é and the slash written as they are. The default time of 1700000000
    // seconds gives the date shown.
    EXPECT_EQ(document(), R"({
  "version": 1,
  "exportedAt": "2023-11-14T22:13:20Z",
  "items": [
    {
      "type": "password",
      "name": "Mail",
      "data": {
        "username": "ann",
        "password": "p\"w\\\n\u0001é/",
        "extra": {
          "empty": {},
          "list": [],
          "n": -1.5
        }
      },
      "favorite": true
    },
    {
      "type": "note",
      "name": "Numbers",
      "data": [
        1,
        "two",
        null,
        true
      ],
      "favorite": false
    }
  ]
})");
}

TEST_F(ExportItems, AnEmptyVaultExportsNoItems) {
    // The vault does hold a row, but one that is not exported, so the list is empty and still
    // present.
    add("d", "passkey", "Passkey row", Json{{"loginId", "a"}});
    EXPECT_EQ(document(0), "{\n  \"version\": 1,\n  \"exportedAt\": \"1970-01-01T00:00:00Z\",\n  \"items\": []\n}");
}

TEST_F(ExportItems, OneFaultyItemFailsTheWholeExport) {
    add("a", "note", "Fine", Json{{"x", 1}});
    SecretBytes other = test_key(9);
    // The row is sealed under a key that the export does not use. The fault must stop everything;
    // a document that silently lacks an item would pass for complete.
    add("b", "note", "Sealed elsewhere", Json{{"x", 2}}, false, false, &other);
    EXPECT_EQ(error_of([&] { document(); }), "decryption failed");

    // Row b has to go first, or its decryption failure would still end the export before the name
    // in row c mattered.
    with_conn([&](sync::Connection& c) { c.execute("DELETE FROM vault_items WHERE id = 'b'"); });
    // The byte 0xFF never occurs in UTF-8. The payload opens normally, so this fails only when the
    // document is written out.
    add("c", "note", "bad \xFF name", Json{{"x", 3}});
    EXPECT_EQ(error_of([&] { document(); }), "export serialize failed: invalid UTF-8 in string");
}

TEST(ExportCosts, SixtyFourMebibytesOneLaneAndThreeToTwentyPasses) {
    struct Case {
        sync::KdfParams calibrated;
        std::uint32_t passes;
    };
    // Memory is always raised to 65536 KiB. Calibrated passes count only if they were measured at
    // that size, so 9 passes at 32768 become 3; at 65536 they are held between 3 and 20, so 1
    // becomes 3, 7 stays and 25 becomes 20.
    const Case cases[] = {
        {{32768, 9, 1}, 3}, {{19456, 3, 1}, 3}, {{65536, 1, 1}, 3}, {{65536, 7, 1}, 7}, {{65536, 20, 1}, 20},
        {{65536, 25, 1}, 20},
    };
    for (const Case& c : cases) {
        // Puts both inputs into one number for the trace: 65536 and 7 show as 6553607.
        SCOPED_TRACE(c.calibrated.m_cost_kib * 100 + c.calibrated.t_cost);
        EXPECT_EQ(export_costs(c.calibrated), (sync::KdfParams{65536, c.passes, 1}));
    }
}

TEST_F(ExportItems, BuildChecksThePasswordFirstThenTheVaultAndSealsOutsideTheLocks) {
    add("a", "note", "Fine", Json{{"x", 1}});
    int calibrations = 0;
    // Counts its calls and looks at both locks while the build is waiting for it, so holding
    // either one during the slow measurement shows up here.
    KdfCalibration calibrate = [&] {
        ++calibrations;
        // Both locks are free while the costs are measured.
        EXPECT_TRUE(state_.try_lock().has_value());
        EXPECT_EQ(with_conn([](sync::Connection&) { return 1; }), 1);
        return sync::KdfParams{65536, 4, 1};
    };
    // Password rules come before the vault: a locked vault is not looked at.
    EXPECT_EQ(error_of([&] { build_vault_export(state_, db_, false, std::nullopt, calibrate); }),
              "export_password_required");
    EXPECT_EQ(error_of([&] { build_vault_export(state_, db_, false, "seven77", calibrate); }),
              "export_password_too_short");
    // A plain export skips the password rules, so the empty password is no obstacle and the locked
    // vault is reported.
    EXPECT_EQ(error_of([&] { build_vault_export(state_, db_, true, "", calibrate); }), "vault_locked");
    EXPECT_EQ(error_of([&] { build_vault_export(state_, db_, false, "long enough", calibrate); }), "vault_locked");
    EXPECT_EQ(calibrations, 0);

    unlock();
    Json plain = parse_strict(build_vault_export(state_, db_, true, "", calibrate).get<std::string>());
    EXPECT_EQ(plain["items"], Json::parse(R"([{"type":"note","name":"Fine","data":{"x":1},"favorite":false}])"));

    std::string envelope = build_vault_export(state_, db_, false, "long enough", calibrate).get<std::string>();
    // One call in total: the plain export before it measured nothing.
    EXPECT_EQ(calibrations, 1);
    Json kdf = parse_strict(envelope)["kdf"];
    EXPECT_EQ((std::vector<Json>{kdf["mCostKib"], kdf["tCost"], kdf["pCost"]}),
              (std::vector<Json>{65536, 4, 1}));
    WipedString opened = vault_export_envelope(envelope, "long enough");
    // Only the items are compared, since exportedAt may differ between the two builds.
    EXPECT_EQ(parse_strict(std::string_view(opened.data(), opened.size()))["items"], plain["items"]);

    // Another vault's key: the key check refuses before anything is read.
    with_vault_state(state_, [&](VaultSession& s) { install_data_key(s, test_key(4)); });
    EXPECT_EQ(error_of([&] { build_vault_export(state_, db_, true, std::nullopt, calibrate); }), "vault_kdf_corrupt");
}

TEST(ExportUnseal, RefusalsAnswerTheBareCode) {
    // The lowest cost keeps this quick; seal_vault_export uses the costs it is given and does not
    // apply export_costs.
    std::string envelope = seal_vault_export("{}", "long enough", {8, 1, 1});
    // The document comes back as a JSON string holding the text, not as a parsed object.
    EXPECT_EQ(unseal_vault_export(envelope, "long enough"), Json("{}"));
    EXPECT_EQ(error_of([&] { unseal_vault_export(envelope, "wrong password"); }), "export_password_wrong");
    // Format and version are right but the rest is absent. The two-letter password gives no length
    // error, as that rule is for building an export and not for opening one.
    EXPECT_EQ(error_of([&] { unseal_vault_export("{\"format\":\"zolvet-vault-export\",\"version\":1}", "pw"); }),
              "export_corrupt");
    EXPECT_EQ(error_of([&] { unseal_vault_export(envelope, ""); }), "export_password_required");
}

}  // namespace
}  // namespace zolvet::vault::test
