/*
 * Replaces the vault's data key in two steps. Prepare proves the current secret, builds a new key
 * block and recovery words, and parks the change in the session under a handle. Commit takes the
 * change out by that handle, checks that the stored block is still the one prepare saw, reseals
 * the items in one transaction and only then gives the session the new key. The session's
 * generation and the stored block are compared because the vault may change between the steps.
 */
#include "vault/rekey.h"

#include <array>

#include "core/error.h"
#include "core/log.h"
#include "core/uuid.h"
#include "vault/meta.h"
#include "vault/meta_record.h"
#include "vault/passphrase.h"
#include "vault/rekey_grace.h"
#include "vault/rekey_guards.h"
#include "vault/rekey_items.h"
#include "vault/scope_key.h"
#include "vault/snapshot.h"
#include "vault/sync_mode.h"
#include "vault_core/device_scope.h"
#include "vault_core/open.h"
#include "vault_core/wire.h"

namespace zolvet::vault {
namespace {

constexpr std::string_view kLog = "zolvet::vault_rekey";

// Failures with these codes put the prepared change back under its handle, so the same commit can
// be tried again. Others use the handle up.
bool is_retryable(std::string_view code) {
    return code == kRekeySyncPending || code == kRekeyReauthRequired || code == kRekeySecondFactorRequired;
}

// Blocks below version 2 count as epoch 1 whatever their epoch field holds. A version 2 block with
// epoch 3 gives 3.
std::uint64_t key_epoch_of(const vault_core::VaultKdf& block) { return block.v < 2 ? 1 : block.epoch; }

}  // namespace

Json to_json(const RekeyReport& report) {
    Json out = Json::object();
    out["items"] = report.items;
    out["queued"] = report.queued;
    out["keyEpoch"] = report.key_epoch;
    return out;
}

// Draws all random values and the time up front and hands them to build_rekeyed_kdf as input. The
// passphrase wrap and the recovery wrap each get a salt and nonce of their own.
vault_core::RekeyMaterial draw_rekey_material() {
    vault_core::RekeyMaterial material;
    material.key = random_key_32();
    material.pass_wrap_salt = vault_core::random_salt();
    material.pass_wrap_nonce = vault_core::random_nonce();
    material.recovery_wrap_salt = vault_core::random_salt();
    material.recovery_wrap_nonce = vault_core::random_nonce();
    material.prev_key_nonce = vault_core::random_nonce();
    material.rekey_time = now_utc_text();
    return material;
}

RecoveryKit prepare_vault_rekey(VaultState& state, sync::SyncDb& db, std::string_view current, std::string_view next,
                                std::string_view confirm, std::optional<std::string_view> email_local_part,
                                std::optional<std::string_view> token, std::int64_t now,
                                const KdfCalibration& calibrate) {
    // The state is released after this, so the slow key derivation does not hold it. The
    // generation is remembered to notice a session that changed meanwhile.
    std::uint64_t generation = with_vault_state(state, [](VaultSession& session) {
        if (!session.unlocked()) throw Error(std::string(kVaultLocked));
        return session.generation;
    });
    RekeyPrepareState prepared = rekey_prepare_store_step(db, token, now);

    // Opens the key with the secret the user typed. The result also tells whether the recovery
    // phrase was used, which the check of the new passphrase takes into account.
    vault_core::OpenedKey opened = vault_core::open_vault_key(prepared.vault_id, prepared.kdf, current);
    SecretText next_nfc = accept_new_passphrase(db, prepared.scope, prepared.vault_id, prepared.kdf, opened.key.view(),
                                                opened.via_recovery, current, next, confirm, email_local_part);
    RecoveryKit kit;
    kit.words = generate_recovery_words();
    SecretText phrase;
    for (std::size_t i = 0; i < kit.words.size(); ++i) {
        // Puts one space between words and none at the ends. The recovery wrap is made from
        // exactly this text.
        if (i) phrase.push_back(' ');
        phrase.insert(phrase.end(), kit.words[i].begin(), kit.words[i].end());
    }
    vault_core::WrapCost cost = wrap_cost_from_calibration(calibrate());
    vault_core::RekeyMaterial material = draw_rekey_material();
    vault_core::RekeyedKdf rekeyed = vault_core::build_rekeyed_kdf(
        prepared.vault_id, prepared.kdf, opened.key.view(), as_view(next_nfc), as_view(phrase), cost, material);

    // Both secrets must open the new block to the new key before the change is parked. Otherwise a
    // faulty block would show only after the items were resealed, when the old key block is
    // already replaced.
    for (std::string_view secret : {as_view(next_nfc), as_view(phrase)}) {
        bool round_trip = false;
        try {
            vault_core::OpenedKey again = vault_core::open_vault_key(prepared.vault_id, rekeyed.block, secret);
            round_trip = again.key.size() == rekeyed.key.size() && constant_time_equal(again.key.view(), rekeyed.key.view());
        } catch (const Error&) {
            // A block that does not open counts the same as one that opens to another key, so both
            // end in one error.
            round_trip = false;
        }
        if (!round_trip) throw Error("vault_kdf_corrupt");
    }

    kit.handle = new_uuid_v4();
    kit.kdf_ms = 0;
    with_vault_state(state, [&](VaultSession& session) {
        // Checked under the same hold of the state that parks the change, so the session cannot
        // change between the two.
        check_vault_generation(session, generation);
        PreparedChange change = new_rekey_change(session.clock, prepared.vault_id, std::move(rekeyed.block),
                                                 std::move(rekeyed.key), std::move(prepared.stored_kdf));
        park_rekey_change(session, kit.handle, std::move(change));
    });
    return kit;
}

RekeyReport apply_rekey_transaction(sync::Connection& conn, std::string_view scope, const VaultMetaRow& meta,
                                    std::span<const std::byte> current_key, std::span<const std::byte> new_key,
                                    const vault_core::VaultKdf& new_block) {
    // The block, the resealed items and the queue entries commit together. Half of them would
    // leave items that the stored block's key cannot open.
    sync::Transaction tx(conn);
    // Pending upserts date from before the re-key, and the steps below queue the records afresh
    // under the new key. Entries with another op stay queued.
    conn.execute("DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND op = 'upsert'", scope,
                 kVaultRecordsEntity);
    VaultMetaRow row = meta;
    row.kdf = to_compact(vault_core::serialize_vault_kdf(new_block));
    row.updated_at = now_ms_clamped();
    row.rev += 1;
    insert_vault_meta(conn, row);
    verify_written_kdf(conn, scope, new_block);
    queue_vault_meta_record(conn, scope, row.vault_id, new_key, row);

    std::array<std::span<const std::byte>, 1> keys{current_key};
    // The callback decides only whether a resealed item is queued, from its own sync mode and the
    // vault's default. The kdf test holds here, since the block was set above.
    ReencryptCount count = reseal_scope_items(conn, scope, keys, new_key, [&](const VaultItemRow& item) {
        return row.kdf.has_value() && sync_is_on(item.sync_mode, row.sync_default);
    });
    tx.commit();
    RekeyReport report{count.items, count.queued, key_epoch_of(new_block)};
    log::info(kLog, "vault: re-keyed to key epoch {} ({} items, {} queued)", report.key_epoch, report.items,
              report.queued);
    return report;
}

RekeyReport rekey_vault_locally(sync::SyncDb& db, const PreparedChange& change, std::optional<std::string_view> token,
                                std::int64_t now, std::span<const std::byte> current_key) {
    return sync::with_sync_conn(db, [&](sync::Connection& conn) {
        std::string scope = vault_core::device_vault_scope_id(conn);
        std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
        if (!row) throw Error(std::string(kVaultLocked));
        if (row->vault_id != change.vault_id) throw Error(std::string(kHandleExpired));
        // Stays false when either side has no block, so a missing block is refused like a changed
        // one. Comparing as JSON ignores differences in formatting.
        bool same = false;
        if (row->kdf && change.expected_kdf) same = json_equal(stored_kdf_json(*row->kdf), *change.expected_kdf);
        if (!same) {
            log::warn(kLog, "vault: the keyblock moved between re-key prepare and commit; refusing");
            throw Error("master_changed_elsewhere");
        }
        check_rekey_preconditions(conn, scope, token, now);
        // Taken after the checks and before the transaction, so it holds the state with the old
        // key and a refused re-key makes none.
        write_pre_rekey_snapshot(conn);
        return apply_rekey_transaction(conn, scope, *row, current_key, change.key.view(), change.kdf);
    });
}

RekeyReport commit_prepared_handle(VaultState& state, sync::SyncDb& db, std::string_view handle,
                                   std::optional<std::string_view> token, std::int64_t now) {
    return with_vault_state(state, [&](VaultSession& session) {
        // Runs before the lookup, so a change it removes is reported as an expired handle.
        prune_prepared_changes(session);
        auto it = session.prepared.find(handle);
        if (it == session.prepared.end()) throw Error(std::string(kHandleExpired));
        // Another flow's handle stays where it is, usable by its own commit.
        if (it->second.kind != PreparedKind::Rekey) throw Error(std::string(kHandleExpired));
        // Taken out of the session before the work begins, so a handle is spent unless the catch
        // below puts it back.
        PreparedChange change = std::move(it->second);
        session.prepared.erase(it);
        if (!session.data_key) throw Error(std::string(kVaultLocked));
        SecretBytes current = session.data_key->clone();
        RekeyReport report;
        try {
            report = rekey_vault_locally(db, change, token, now, current.view());
        } catch (const Error& e) {
            // The change was passed by const reference and is still whole here, so it can go back
            // under the same handle.
            if (is_retryable(e.text())) session.prepared.emplace(std::string(handle), std::move(change));
            throw;
        }
        // Only after the database has committed. Installed earlier, a failed commit would leave
        // the session with a key that does not open the stored items.
        install_data_key(session, std::move(change.key));
        return report;
    });
}

VaultStatus refresh_snapshot_and_status(sync::SyncDb& db, const VaultSession& session) {
    return sync::with_sync_conn(db, [&](sync::Connection& conn) {
        std::string scope = vault_core::device_vault_scope_id(conn);
        refresh_vault_snapshot_logged(conn, scope);
        return compute_vault_status(session, conn, scope);
    });
}

}  // namespace zolvet::vault
