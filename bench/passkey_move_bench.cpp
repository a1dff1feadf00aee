// How long the passkey move holds the vault: 1,000 logins of two inline
// passkeys each in a vault whose logins stay on this device (so every login
// is rewritten in the same run), moved by one run under the VaultState lock,
// as the vault sync cycle runs it. Prints the hold and the passkeys moved.
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZOLVET_BENCH=ON
//   cmake --build build/bench --target passkey_move_bench && build/bench/bench/passkey_move_bench [logins]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/base64.h"
#include "sync/db/boot.h"
#include "sync/db/sync_db.h"
#include "vault/crypto/vault_rows.h"
#include "vault/crypto/wire.h"
#include "vault/items/item_write.h"
#include "vault/passkeys/passkey_move.h"
#include "vault/session/meta.h"

namespace zv = zolvet::vault;
using zolvet::Json;

namespace {

// Measures one run of the passkey move against a throwaway database in the temp directory. The
// setup opens the database, installs a random data key in the session and writes the vault's meta
// row and a device flag. The fill then stores the logins, whose inline passkeys come from the two
// helpers here, in one transaction. The clock starts only after that commit, so neither setup nor
// fill counts towards the printed hold.
std::string credential_id() {
    std::byte raw[16];
    zolvet::vault_core::fill_random(raw);
    return zolvet::encode_base64(std::span<const std::byte>(raw), zolvet::Base64Alphabet::UrlSafe,
                                 zolvet::Base64Padding::None);
}

// A fresh credential id per call keeps the two passkeys of a login distinct. The key fields are
// filler of fixed length, not encoded keys.
Json passkey() {
    return Json{{"v", 1},          {"credentialId", credential_id()}, {"rpId", "example.com"}, {"alg", -7},
                {"privateKey", std::string(184, 'k')}, {"publicKey", std::string(122, 'p')},
                {"name", "Example"}, {"userName", "ann"}};
}

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for text that is not a number, and the fill loop then stores no login at all.
    int logins = argc > 1 ? std::atoi(argv[1]) : 1000;
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("passkey-move-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The database lives in this inner block so that it is destroyed before remove_all deletes
        // the directory under it.
        zolvet::sync::SyncDb db(zolvet::sync::SyncDbState{dir / "zolvet.db", std::nullopt,
                                                          zolvet::sync::open_sync_connection(dir / "zolvet.db")});
        zv::VaultState state;
        zolvet::SecretBytes key(32);
        zolvet::vault_core::fill_random(key.span());
        zv::with_vault_state(state, [&](zv::VaultSession& s) { zv::install_data_key(s, key.clone()); });
        zolvet::sync::with_sync_conn(db, [&](zolvet::sync::Connection& c) {
            zv::VaultMetaRow meta;
            meta.workspace_id = "vault:local";
            meta.vault_id = "0191d3a4-5b6c-4d8e-9f00-112233445566";
            meta.version = 2;
            meta.sync_default = "off";
            meta.passkeys_enabled = true;
            meta.passkey_approval = "app";
            meta.settings_extra = "{}";
            meta.updated_at = 1;
            meta.version_ctr = 1;
            zv::insert_vault_meta(c, meta);
            // The key ends in the same text as workspace_id above, so a change to one needs the
            // same change in the other.
            zolvet::vault_core::vault_device_set(c, "passkey_records:vault:local", "1");
        });
        zv::with_vault_state(state, [&](zv::VaultSession& s) {
            zolvet::sync::with_sync_conn(db, [&](zolvet::sync::Connection& c) {
                // One explicit transaction spans the whole fill, so SQLite commits once and not
                // once per login.
                c.execute_batch("BEGIN");
                for (int i = 0; i < logins; ++i) {
                    // Two passkeys per login make 2,000 at the default 1,000 logins, the figure to
                    // compare with the printed count.
                    Json data{{"username", "user" + std::to_string(i)}, {"passkeys", Json::array({passkey(), passkey()})}};
                    zv::PutItem item{std::nullopt, "password", "login " + std::to_string(i), "off", std::nullopt, data};
                    zv::put_item_core(s, c, item, item.name, false);
                }
                c.execute_batch("COMMIT");
            });
        });

        auto start = std::chrono::steady_clock::now();
        std::int64_t moved = 0;
        {
            // The lock is taken by hand because the move wants the locked session itself, passed
            // as *guard. The inner braces release it before the clock is read, so the figure
            // covers taking the lock, the move and the release.
            auto guard = state.lock();
            moved = zv::with_sync_db_link_passkeys(db, *guard);
        }
        auto held = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("passkey move over %d logins: %lld passkeys moved, VaultState held %.1f ms\n", logins,
                    static_cast<long long>(moved), held);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
