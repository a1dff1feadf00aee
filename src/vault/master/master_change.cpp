/*
 * Changes which secrets open the vault's data key, while the key itself and the items sealed under
 * it stay as they are. A change first reads a baseline with the session and the account database
 * held together, derives with neither held, and then looks again before it writes or parks
 * anything. New recovery words go back to the caller while their block waits in the session as a
 * PreparedChange. A later commit takes that block by handle and kind, compares it with the stored
 * row and writes it. Where both locks are held, the session's is taken first and the database's
 * inside it.
 */
#include "vault/master/master_change.h"

#include <chrono>

#include "core/error.h"
#include "core/log.h"
#include "core/uuid.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/open.h"
#include "vault/crypto/unicode.h"
#include "vault/crypto/wire.h"
#include "vault/master/passphrase.h"
#include "vault/master/rekey.h"
#include "vault/master/rekey_guards.h"
#include "vault/session/meta.h"
#include "vault/session/scope_key.h"

namespace zolvet::vault {
namespace {

constexpr std::string_view kLog = "zolvet::vault";

// One space between words, none at the ends: {"a", "b"} gives "a b", an empty list gives an empty
// phrase. The recovery wrap is derived from exactly this text, so another separator would turn the
// same words into another secret.
SecretText join_words(const std::vector<std::string>& words) {
    SecretText phrase;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) phrase.push_back(' ');
        phrase.insert(phrase.end(), words[i].begin(), words[i].end());
    }
    return phrase;
}

// The baseline of a password change, carried across the derivation. The block's raw text is kept
// beside the parsed form because the later check compares the stored text itself.
struct ChangeRead {
    std::string scope;
    std::uint64_t generation = 0;
    std::string vault_id;
    vault_core::VaultKdf kdf;
    std::optional<std::string> kdf_text;
};

}  // namespace

Json to_json(const MasterChangeResult& result) {
    Json out = Json::object();
    out["words"] = result.words ? Json(*result.words) : Json(nullptr);
    out["recoveryHandle"] = result.recovery_handle ? Json(*result.recovery_handle) : Json(nullptr);
    return out;
}

MasterChangeResult change_master_password(VaultState& state, sync::SyncDb& db, std::string_view current,
                                          std::string_view next, std::string_view confirm, bool rotate_recovery,
                                          std::optional<std::string_view> email_local_part,
                                          const KdfCalibration& calibrate) {
    // Both locks are held for the whole read, so the generation and the key block belong to the
    // same moment.
    ChangeRead read = with_vault_state(state, [&](VaultSession& session) {
        return sync::with_sync_conn(db, [&](sync::Connection& conn) {
            ChangeRead out;
            out.scope = vault_core::device_vault_scope_id(conn);
            out.generation = session.generation;
            std::optional<VaultMetaRow> row = load_vault_meta(conn, out.scope);
            if (!row) throw Error(std::string(kVaultLocked));
            // Asked before the block is parsed, so that a row needing an update is reported as
            // such and not as a faulty key block.
            if (row_requires_update(conn, *row)) throw Error("vault_update_required");
            std::optional<vault_core::VaultKdf> kdf = load_scope_kdf(*row);
            if (!kdf) throw Error("master_not_set");
            out.vault_id = row->vault_id;
            out.kdf = std::move(*kdf);
            out.kdf_text = row->kdf;
            return out;
        });
    });

    // The secret may also open the key through the recovery wrap; via_recovery passes that on to
    // the acceptance of the new passphrase.
    vault_core::OpenedKey opened = vault_core::open_vault_key(read.vault_id, read.kdf, current);
    SecretText next_nfc = accept_new_passphrase(db, read.scope, read.vault_id, read.kdf, opened.key.view(),
                                                opened.via_recovery, current, next, confirm, email_local_part);
    // Comes after the two calls above, so a wrong current secret or a refused new passphrase is
    // reported before the block's version is.
    if (read.kdf.v > 1) throw Error("vault_rekey_required");
    // Past the check above the version is below 2, so the wraps are made with epoch 1 whatever the
    // block's own epoch is: a block at epoch 5 gets a wrap made with 1 and is itself written as
    // epoch 6.
    std::uint64_t wrap_epoch = read.kdf.v < 2 ? 1 : read.kdf.epoch;
    vault_core::VaultKdf written = read.kdf;
    vault_core::set_wrap(written, "pass",
                         make_secret_wrap(read.vault_id, "pass", as_view(next_nfc), opened.key.view(),
                                          read.kdf.key_check, read.kdf.v, wrap_epoch, calibrate));
    written.epoch = read.kdf.epoch + 1;
    written.updated_at = now_utc_text();

    std::optional<vault_core::VaultKdf> prospective;
    std::vector<std::string> words;
    if (rotate_recovery) {
        words = generate_recovery_words();
        SecretText phrase = join_words(words);
        // Copied after the new pass wrap is in place. Copying read.kdf instead would bring the old
        // passphrase back when the rotation is committed.
        prospective = written;
        vault_core::set_wrap(*prospective, "recovery",
                             make_secret_wrap(read.vault_id, "recovery", as_view(phrase), opened.key.view(),
                                              read.kdf.key_check, read.kdf.v, wrap_epoch, calibrate));
    }

    // Compare-and-swap: nothing may have locked the vault or replaced its block meanwhile.
    with_vault_state(state, [&](VaultSession& session) {
        sync::with_sync_conn(db, [&](sync::Connection& conn) {
            if (session.generation != read.generation) throw Error(std::string(kVaultLocked));
            std::optional<VaultMetaRow> row = load_vault_meta(conn, read.scope);
            if (!row) throw Error(std::string(kVaultLocked));
            if (row->vault_id != read.vault_id) throw Error("master_not_set");
            // Compares the optional texts, so a block that has vanished counts as moved too.
            // Writing anyway would overwrite wraps this change never saw.
            if (row->kdf != read.kdf_text) {
                log::warn(kLog, "vault: the kdf block moved while this change was deriving; refusing");
                throw Error(std::string(kMasterChangedElsewhere));
            }
            write_kdf_transaction(conn, read.scope, read.vault_id, opened.key.view(), written, as_view(next_nfc));
        });
    });

    MasterChangeResult result;
    if (!rotate_recovery) return result;
    std::string handle = new_uuid_v4();
    // The new passphrase is already stored here. If the vault was locked in between, only the
    // rotation is dropped and the old recovery wrap stays valid.
    with_vault_state(state, [&](VaultSession& session) {
        check_vault_generation(session, read.generation);
        PreparedChange change;
        change.vault_id = read.vault_id;
        change.kdf = std::move(*prospective);
        // The block just written, not the one first read: the rotation may replace only the state
        // this change left behind.
        change.expected_kdf = vault_core::serialize_vault_kdf(written);
        change.key = std::move(opened.key);
        change.deadline = session.clock.unix_secs() + kPreparedLifetimeSecs;
        change.kind = PreparedKind::RotateRecovery;
        put_prepared(session, handle, std::move(change));
    });
    result.words = std::move(words);
    result.recovery_handle = std::move(handle);
    return result;
}

void commit_recovery_rotation(VaultState& state, sync::SyncDb& db, std::string_view handle) {
    // The handle is used up before the row is looked at, so after any refusal below the rotation
    // has to be prepared again.
    PreparedChange change = with_vault_state(
        state, [&](VaultSession& session) { return take_prepared(session, handle, PreparedKind::RotateRecovery); });
    sync::with_sync_conn(db, [&](sync::Connection& conn) {
        std::string scope = vault_core::device_vault_scope_id(conn);
        std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
        if (!row) throw Error(std::string(kVaultLocked));
        if (row_requires_update(conn, *row)) throw Error("vault_update_required");
        if (row->vault_id != change.vault_id) throw Error(std::string(kHandleExpired));
        std::optional<Json> stored;
        if (row->kdf) stored = stored_kdf_json(*row->kdf);
        // Compares parsed JSON, not text. No block on either side counts as equal; a block on one
        // side only does not.
        bool same = (!stored && !change.expected_kdf) ||
                    (stored && change.expected_kdf && json_equal(*stored, *change.expected_kdf));
        if (!same) {
            log::warn(kLog, "vault: the kdf block moved before the recovery rotation committed");
            throw Error(std::string(kMasterChangedElsewhere));
        }
        // No passphrase goes along, since this block differs from the stored one in its recovery
        // wrap only.
        write_kdf_transaction(conn, scope, change.vault_id, change.key.view(), change.kdf, std::nullopt);
    });
}

// Needs an open session, because the new block wraps the key the session already holds. No block
// reaches the row here: if the user drops the kit, the vault stays unprotected as before.
RecoveryKit prepare_master_set(VaultState& state, sync::SyncDb& db, std::string_view passphrase,
                               std::string_view confirm, std::optional<std::string_view> email_local_part,
                               const KdfCalibration& calibrate) {
    struct Read {
        SecretBytes key;
        std::uint64_t generation = 0;
        std::string vault_id;
    };
    Read read = with_vault_state(state, [&](VaultSession& session) {
        return sync::with_sync_conn(db, [&](sync::Connection& conn) {
            prune_prepared_changes(session);
            std::string scope = vault_core::device_vault_scope_id(conn);
            if (!session.data_key) throw Error(std::string(kVaultLocked));
            // A copy of the key, so the derivation can go on without the lock even if the session
            // drops its own key meanwhile.
            Read out{session.data_key->clone(), session.generation, {}};
            VaultMetaRow row = ensure_vault_meta(conn, scope);
            if (load_scope_kdf_checked(row)) throw Error("master_already_set");
            out.vault_id = row.vault_id;
            // Prove the session's key is this vault's: the first item that opens settles it.
            sync::Statement st = conn.prepare(
                "SELECT id, nonce, data FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 AND data IS NOT "
                "NULL");
            st.bind_all(scope);
            // Two flags keep "nothing to test" apart from "nothing opened". A vault without items
            // passes untested; with three items of which only the third opens, the key passes; if
            // all three fail, it is refused.
            bool tried = false;
            bool opened = false;
            while (!opened && st.step()) {
                // A row without nonce or data proves nothing about the key, so it does not count
                // as tried.
                if (st.column_is_null(1) || st.column_is_null(2)) continue;
                tried = true;
                try {
                    // The plain text is discarded; only whether the call throws matters. The item
                    // id is part of the associated data, so each row is tested with its own.
                    vault_core::vault_decrypt(out.key.view(), vault_core::aad_join(row.vault_id, st.column_text(0)),
                                              st.column_text(1), st.column_text(2));
                    opened = true;
                } catch (const Error&) {
                    // another item may still open
                }
            }
            // A block around the wrong key would open with the new passphrase and then decrypt
            // none of the items.
            if (tried && !opened) {
                log::error(kLog,
                           "vault: refusing to set a passphrase — the key this session is holding does not decrypt "
                           "this vault's items");
                throw Error("vault_key_mismatch");
            }
            return out;
        });
    });

    // Both entries are normalised before they are compared, so "é" typed as one code point equals
    // "e" with a combining accent. The passphrase rules run first, so a weak passphrase is
    // reported before a mismatch.
    SecretText passphrase_nfc = vault_core::nfc_normalize(passphrase);
    SecretText confirm_nfc = vault_core::nfc_normalize(confirm);
    check_master_passphrase(as_view(passphrase_nfc), email_local_part);
    if (as_view(passphrase_nfc) != as_view(confirm_nfc)) throw Error("passphrase_mismatch");

    auto started = std::chrono::steady_clock::now();
    RecoveryKit kit;
    kit.words = generate_recovery_words();
    vault_core::VaultKdf block =
        build_fresh_kdf_block(read.vault_id, read.key.view(), as_view(passphrase_nfc), kit.words, 1, calibrate);
    kit.kdf_ms = kdf_ms_from_elapsed(std::chrono::steady_clock::now() - started);
    kit.handle = new_uuid_v4();

    with_vault_state(state, [&](VaultSession& session) {
        // A session that was locked during the derivation gets nothing parked, and the kit with
        // its words is never returned.
        check_vault_generation(session, read.generation);
        PreparedChange change;
        change.vault_id = read.vault_id;
        change.kdf = std::move(block);
        change.key = std::move(read.key);
        change.deadline = session.clock.unix_secs() + kPreparedLifetimeSecs;
        // The kind ties the handle to commit_master_set; the recovery commit asks for
        // RotateRecovery.
        change.kind = PreparedKind::SetMaster;
        put_prepared(session, kit.handle, std::move(change));
    });
    return kit;
}

// `after_write` must hold a callable: it is called unchecked once the block is stored, and an
// empty std::function would throw there. `unlock_hook` may be empty.
VaultStatus commit_master_set(VaultState& state, sync::SyncDb& db, std::string_view handle,
                              const std::function<void()>& after_write, const UnlockHook& unlock_hook) {
    PreparedChange change = with_vault_state(
        state, [&](VaultSession& session) { return take_prepared(session, handle, PreparedKind::SetMaster); });
    sync::with_sync_conn(db, [&](sync::Connection& conn) {
        std::string scope = vault_core::device_vault_scope_id(conn);
        std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
        if (!row) throw Error(std::string(kVaultLocked));
        if (row_requires_update(conn, *row)) throw Error("vault_update_required");
        if (row->vault_id != change.vault_id) throw Error(std::string(kHandleExpired));
        // Asked again although the preparation did, because another block may have been stored
        // while the user was reading the words.
        if (load_scope_kdf_checked(*row)) throw Error("master_already_set");
        insert_vault_meta_with_kdf(conn, scope, change.kdf);
        // Checked in the same hold of the database as the write, and before after_write announces
        // the change.
        verify_written_kdf(conn, scope, change.kdf);
    });
    after_write();
    return with_vault_state(state, [&](VaultSession& session) {
        // The vault may have been locked since the preparation. The block is stored all the same;
        // the hook is then skipped and the status still answered.
        if (session.data_key && unlock_hook) unlock_hook(session.data_key->view());
        return refresh_snapshot_and_status(db, session);
    });
}

}  // namespace zolvet::vault
