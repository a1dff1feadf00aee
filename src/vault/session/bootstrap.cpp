/*
 * Creates a vault in two calls joined by a handle. The slow key work of the first runs between two
 * short holds of the session, one for the early refusals and one to park the result. The second
 * call takes the parked change out, hands it to the store step and then compares the written key
 * block with the one it took.
 */
#include "vault/session/bootstrap.h"

#include <chrono>

#include "core/error.h"
#include "core/uuid.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/unicode.h"
#include "vault/master/email_local_part.h"
#include "vault/master/first_passphrase_store.h"
#include "vault/master/passphrase.h"
#include "vault/session/scope_key.h"

namespace zolvet::vault {

RecoveryKit prepare_vault_bootstrap(VaultState& state, sync::SyncDb& db, std::string_view passphrase,
                                    std::string_view confirm, std::optional<std::string_view> account_email,
                                    const KdfCalibration& calibrate) {
    with_vault_state(state, [&](VaultSession& session) {
        // Old prepared changes are pruned and the scope is loaded before the key work, so a
        // refusal here costs no key derivation.
        prune_prepared_changes(session);
        sync::with_sync_conn(db, [](sync::Connection& conn) {
            load_vault_scope(conn, vault_core::device_vault_scope_id(conn));
        });
    });

    // Both are normalized before they are compared, so an accented letter typed as one character
    // or as a letter with a combining accent counts as equal.
    SecretText passphrase_nfc = vault_core::nfc_normalize(passphrase);
    SecretText confirm_nfc = vault_core::nfc_normalize(confirm);
    std::optional<std::string> local_part = email_local_part(account_email);
    check_master_passphrase(as_view(passphrase_nfc), local_part);
    if (as_view(passphrase_nfc) != as_view(confirm_nfc)) throw Error("passphrase_mismatch");

    std::string vault_id = new_uuid_v4();
    SecretBytes key = random_key_32();
    auto started = std::chrono::steady_clock::now();
    RecoveryKit kit;
    kit.words = generate_recovery_words();
    vault_core::VaultKdf block =
        build_fresh_kdf_block(vault_id, key.view(), as_view(passphrase_nfc), kit.words, 1, calibrate);
    kit.kdf_ms = kdf_ms_from_elapsed(std::chrono::steady_clock::now() - started);
    kit.handle = new_uuid_v4();

    with_vault_state(state, [&](VaultSession& session) {
        // The id, block and key move into the session here; the handle in the returned kit is what
        // the commit needs to reach them.
        PreparedChange change = new_bootstrap_change(session.clock, std::move(vault_id), std::move(block),
                                                     std::move(key));
        put_prepared(session, kit.handle, std::move(change));
    });
    return kit;
}

void commit_vault_bootstrap(VaultState& state, sync::SyncDb& db, std::string_view handle) {
    std::string scope =
        sync::with_sync_conn(db, [](sync::Connection& conn) { return vault_core::device_vault_scope_id(conn); });
    PreparedChange change = with_vault_state(
        state, [&](VaultSession& session) { return take_prepared(session, handle, PreparedKind::Bootstrap); });
    first_passphrase_store_step(db, scope, change);
    sync::with_sync_conn(db, [&](sync::Connection& conn) { verify_written_kdf(conn, scope, change.kdf); });
}

}  // namespace zolvet::vault
