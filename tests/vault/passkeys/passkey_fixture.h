// A vault with a known key, logins written straight through put_item_core
// (so their data may hold any passkeys), passkey rows, the scope's flag,
// and readers of what was stored and queued.
#pragma once

#include <string>
#include <vector>

#include "vault/crypto/aad.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/passkey_records.h"
#include "vault/crypto/vault_rows.h"
#include "vault/crypto/wire.h"
#include "vault/items/item_index.h"
#include "vault/items/item_rows.h"
#include "vault/items/item_write.h"
#include "vault/passkeys/passkey_rows.h"
#include "vault/session/meta.h"
#include "vault/vault_fixture.h"

namespace zolvet::vault::test {

// Valid 22-character credential ids, in byte order.
inline const std::string kCredA = "AAAAAAAAAAAAAAAAAAAAAA";
inline const std::string kCredB = "BBBBBBBBBBBBBBBBBBBBBA";
inline const std::string kCredC = "CCCCCCCCCCCCCCCCCCCCCA";

class PasskeyDbTest : public VaultDbTest {
protected:
    explicit PasskeyDbTest(bool with_kdf = true) {
        std::optional<std::string> kdf;
        if (with_kdf) kdf = to_compact(vault_core::serialize_vault_kdf(cheap_block(key_.view(), "p", kWords)));
        with_conn([&](sync::Connection& c) { insert_vault_meta(c, meta_row(kdf)); });
        with_vault_state(state_, [&](VaultSession& s) { install_data_key(s, key_.clone()); });
    }

    static Json entry(const std::string& cid, std::string name = "site") {
        Json e = Json::object();
        e["v"] = 1;
        e["credentialId"] = cid;
        e["rpId"] = "example.com";
        e["alg"] = -7;
        e["privateKey"] = "c2VjcmV0";
        e["name"] = std::move(name);
        return e;
    }

    // A login written as the store would have left it; answers its id.
    std::string login(Json data, std::string sync = "inherit", std::string name = "login") {
        return with_vault_state(state_, [&](VaultSession& s) {
            return with_conn([&](sync::Connection& c) {
                PutItem item{std::nullopt, "password", name, sync, std::nullopt, std::move(data)};
                return put_item_core(s, c, item, name, false)["id"].get<std::string>();
            });
        });
    }

    // A passkey row of the login under its derived id (not queued).
    std::string row(const std::string& login_id, Json record, std::string mode = "inherit") {
        record["loginId"] = login_id;
        std::string id = vault_core::passkey_record_item_id(login_id, record["credentialId"].get<std::string>());
        with_conn([&](sync::Connection& c) { write_passkey_row(c, kScope, kVaultId, key_.view(), mode, false, id, record); });
        return id;
    }

    void flag(std::optional<std::string> value) {
        with_conn([&](sync::Connection& c) {
            if (value) vault_core::vault_device_set(c, "passkey_records:vault:local", *value);
            else c.execute("DELETE FROM vault_device WHERE key = 'passkey_records:vault:local'");
        });
    }

    VaultItemRow stored(std::string_view id) {
        return *with_conn([&](sync::Connection& c) { return load_vault_item_row(c, kScope, id); });
    }
    Json opened(std::string_view id) {
        VaultItemRow r = stored(id);
        return vault_core::vault_decrypt(key_.view(), vault_core::item_aad(kVaultId, id), *r.nonce, *r.data);
    }
    // Outbox entries as "<op> <id>", in order.
    std::vector<std::string> queued() {
        return with_conn([](sync::Connection& c) {
            std::vector<std::string> out;
            sync::Statement st = c.prepare(
                "SELECT op || ' ' || entity_id FROM outbox WHERE entity_id != '__meta__' ORDER BY seq");
            while (st.step()) out.push_back(st.get<std::string>(0));
            return out;
        });
    }
    void clear_outbox() {
        with_conn([](sync::Connection& c) { c.execute("DELETE FROM outbox"); });
    }
    // credentialIds of an array member of the login's stored data.
    std::vector<std::string> ids(std::string_view login_id, std::string_view member) {
        std::vector<std::string> out;
        Json data = opened(login_id);
        if (!data.contains(member)) return {"<absent>"};
        for (const Json& e : data[std::string(member)]) out.push_back(e.value("credentialId", std::string("<none>")));
        return out;
    }

    SecretBytes key_ = test_key();
    VaultState state_;
};

}  // namespace zolvet::vault::test
