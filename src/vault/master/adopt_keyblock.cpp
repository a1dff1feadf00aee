/*
 * Replaces this device's vault key block with one from another device that waits in the staged
 * meta rows. open_staged_keyblock can run first to derive the key with the database released;
 * adopt_remote_keyblock then reads everything again through its connection and uses that result
 * only if the block text is still the same. The new key must be linked to the key this device has,
 * through the block's own proof chain or with the old key at hand. Only then are the meta row,
 * items and outbox rewritten, in one transaction, with the snapshots handled after the commit.
 */
#include "vault/master/adopt_keyblock.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "vault/cloud/held_keys.h"
#include "vault/cloud/merge_rules.h"
#include "vault/cloud/outbox_writer.h"
#include "vault/cloud/vault_records.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/open.h"
#include "vault/crypto/rekey_chain.h"
#include "vault/crypto/vault_rows.h"
#include "vault/crypto/wire.h"
#include "vault/crypto/wrap.h"
#include "vault/items/item_rows.h"
#include "vault/master/rekey_adopt.h"
#include "vault/master/rekey_items.h"
#include "vault/session/key_block_writer.h"
#include "vault/session/meta.h"
#include "vault/session/meta_record.h"
#include "vault/session/scope_key.h"
#include "vault/sync/cloud_meta.h"
#include "vault/sync/drain.h"
#include "vault/sync/maintenance.h"

namespace zolvet::vault {
namespace {

constexpr std::string_view kLog = "zolvet::vault_sync::rekey";
constexpr std::string_view kUnverified = vault_core::kRekeyUnverified;

[[noreturn]] void unverified() { throw Error(std::string(kUnverified)); }

vault_core::HeldKeys copy_keys(const vault_core::HeldKeys& keys) {
    vault_core::HeldKeys out;
    out.reserve(keys.size());
    for (const vault_core::HeldKey& k : keys) out.push_back({k.epoch, k.key.clone()});
    return out;
}

// The remote block claims a link from `from` to its own epoch for its own
// key check (whether or not the proof holds: only the old key can tell).
bool claims_link_from(const vault_core::VaultKdf& remote, std::uint64_t from) {
    for (const vault_core::ChainLink& link : remote.rekey_proof) {
        // With the local key at epoch 3 and the remote block at 4, the link sought goes from 3 to
        // 4 and carries the remote key check. The answer only selects an error text; it proves
        // nothing.
        if (link.from == from && link.epoch == remote.current_epoch() && link.key_check == remote.key_check) {
            return true;
        }
    }
    return false;
}

// Both devices re-keyed from one epoch and the service kept the other
// device's block: it must link from the key this device re-keyed from.
std::optional<vault_core::HeldKeys> adopt_concurrent_rekey(sync::Connection& conn, std::string_view scope,
                                                           std::string_view vault_id,
                                                           std::span<const std::byte> old_key,
                                                           const vault_core::HeldKeys& remote_keys,
                                                           const vault_core::VaultKdf& remote) {
    vault_core::HeldKeys local = vault_sync::held_vault_keys(conn, scope, old_key);
    // Entry 1 is the key this device re-keyed from. Without it there is no common ancestor to test
    // the remote block against.
    if (local.size() < 2) return std::nullopt;
    if (!vault_core::block_descends_from(vault_id, local[1].key.view(), local[1].epoch, remote,
                                         remote_keys.front().key.view())) {
        return std::nullopt;
    }
    log::warn(kLog, "vault-sync: another device re-keyed at the same time and the server took its key; adopting it");
    std::vector<std::string> remote_checks;
    for (const vault_core::HeldKey& k : remote_keys) {
        remote_checks.push_back(vault_core::compute_key_check(vault_id, k.key.view()));
    }
    vault_core::HeldKeys out = copy_keys(remote_keys);
    for (vault_core::HeldKey& k : local) {
        // Compared by key check and not by epoch, because the two branches have different keys for
        // the same epoch. If both went from 4 to 5, the shared key 4 is not added twice, while
        // this device's own key 5 is kept.
        std::string check = vault_core::compute_key_check(vault_id, k.key.view());
        if (std::find(remote_checks.begin(), remote_checks.end(), check) == remote_checks.end()) {
            out.push_back({k.epoch, std::move(k.key)});
        }
    }
    // Stable, so at equal epochs the remote keys, which were put in first, stay ahead: remote 5,
    // shared 4, local 5 becomes remote 5, local 5, shared 4. The front must remain the winner's
    // key, because apply_adopted_keyblock encrypts with it.
    std::stable_sort(out.begin(), out.end(),
                     [](const vault_core::HeldKey& a, const vault_core::HeldKey& b) { return a.epoch > b.epoch; });
    return out;
}

// Only these three columns enter the merge from this side; bridge_enabled, for one, is not
// offered.
Json local_settings(const VaultMetaRow& row) {
    Json s = Json::object();
    s["syncDefault"] = row.sync_default;
    s["passkeysEnabled"] = row.passkeys_enabled;
    s["passkeyApproval"] = row.passkey_approval;
    return s;
}

// One: the new block follows from this device's own key. Both: two re-keys of the same epoch met,
// the keys of both are held, and the live items have to be published again.
enum class Branches { One, Both };

void apply_adopted_keyblock(sync::Connection& conn, std::string_view scope, const VaultMetaRow& row,
                            const vault_core::MetaPayload& payload, const vault_core::VaultKdf& remote,
                            const std::vector<vault_core::VaultIncomingRow>& staged,
                            const vault_core::VaultIncomingRow& chosen, const vault_core::HeldKeys& keys,
                            Branches branches) {
    const std::string& vault_id = row.vault_id;
    std::span<const std::byte> new_key = keys.front().key.view();
    // The front key must belong to the block about to be stored, or items would be encrypted under
    // a key that the block does not yield. This check and the opening of the settings come before
    // the transaction, so a refusal here writes nothing.
    if (vault_core::compute_key_check(vault_id, new_key) != remote.key_check) unverified();
    std::optional<Json> remote_settings = vault_sync::open_remote_settings(keys, vault_id, payload);
    if (!remote_settings) throw Error(std::string(kRemoteSettingsDoNotOpen));
    const std::int64_t remote_at = staged_time(*remote_settings, chosen);
    Json merged = vault_sync::merge_synced_settings(local_settings(row), *remote_settings, row.updated_at, remote_at);
    // The later of the two times is stored: local 100 and remote 250 give 250.
    VaultMetaRow updated = build_updated_meta_row(row, payload.kdf, merged, std::max(row.updated_at, remote_at));
    // Takes in every staged meta row, not just the chosen one, so that no superseded block stays
    // behind to be considered again.
    std::vector<std::int64_t> seqs;
    for (const vault_core::VaultIncomingRow& r : staged) seqs.push_back(r.seq);

    // From here to commit() the key block, the items and the outbox change together; a new block
    // beside old payloads would leave items that the stored key does not open.
    sync::Transaction tx(conn);
    // Sweep entries carry payloads sealed under the key being replaced; the
    // next listing finds those items again.
    conn.execute(
        "DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND op = 'upsert' "
        "AND json_valid(fields) AND json_extract(fields, '$.sweep') = 1",
        scope, vault_sync::kVaultRecordsEntity);
    // Notes which items had a queued change before their entries are replaced. The meta record is
    // left out because dropped_meta tracks it separately.
    std::vector<std::string> requeue;
    {
        sync::Statement st = conn.prepare(
            "SELECT DISTINCT entity_id FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND op = 'upsert' "
            "AND entity_id <> ?3");
        st.bind_all(scope, vault_sync::kVaultRecordsEntity, vault_sync::kMetaEntityId);
        while (st.step()) requeue.push_back(st.get<std::string>(0));
    }
    constexpr std::string_view kDropUpserts =
        "DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND op = 'upsert' AND entity_id = ?3";
    // A count above zero means this device had an unsent meta change of its own. It is queued
    // again further down, from the merged row and with the new key.
    std::int64_t dropped_meta = conn.execute(kDropUpserts, scope, vault_sync::kVaultRecordsEntity,
                                             vault_sync::kMetaEntityId);
    insert_vault_meta(conn, updated);
    verify_written_kdf(conn, scope, remote);
    update_vault_meta_counters(conn, scope, chosen.version, chosen.server_seq);
    vault_sync::delete_vault_incoming_rows(conn, seqs);

    // Items may be sealed under different held keys, so all of them are offered for opening, while
    // new_key alone is passed for sealing.
    std::vector<PreviousKey> open_with;
    for (const vault_core::HeldKey& k : keys) open_with.push_back({k.epoch, k.key.clone()});
    reencrypt_items_for_rekey(conn, scope, open_with, new_key);
    for (const std::string& id : requeue) {
        // Loaded after the re-encryption, so that the row written back below carries its new
        // payload.
        std::optional<VaultItemRow> item = load_vault_item_row(conn, scope, id);
        // An item that is gone, deleted or without data has no payload to send, so its queued
        // upsert is dropped for good.
        if (!item || item->deleted || !item->data) {
            conn.execute(kDropUpserts, scope, vault_sync::kVaultRecordsEntity, id);
            // A deletion's seal was one of them: sealed again under the new key.
            vault_sync::reseal_queued_deletions(conn, scope, vault_id, new_key, id);
            continue;
        }
        upsert_vault_item_row(conn, *item, new_key);
    }
    // Read back because the counters were written after `updated` was stored, so that struct no
    // longer matches the row.
    std::optional<VaultMetaRow> stored = load_vault_meta(conn, scope);
    if (!stored) throw Error("vault row vanished");
    if (dropped_meta > 0) queue_vault_meta_record(conn, scope, vault_id, new_key, *stored);
    // This device's own re-key lost: what it pushed under its own key no
    // other device can open. Everything it syncs goes up again under the
    // winner's key, so nothing written meanwhile is lost.
    if (branches == Branches::Both) republish_live_items(conn, scope, *stored, new_key);
    tx.commit();
    log::info(kLog, "vault-sync: adopted the re-key from another device (key epoch {})", remote.current_epoch());
}


}  // namespace

// Does the key opening ahead of adopt_remote_keyblock, outside the database hold. nullopt means
// there is nothing to open, or that the adopt should find the problem itself. A result with an
// empty `opened` means a block was there but this secret did not open it.
std::optional<StagedBlockOpening> open_staged_keyblock(sync::SyncDb& db, std::string_view secret) {
    struct Staged {
        std::string vault_id;
        vault_core::VaultKdf remote;
        std::string block_text;
    };
    std::optional<Staged> staged;
    try {
        staged = sync::with_sync_conn(db, [](sync::Connection& conn) -> std::optional<Staged> {
            std::string scope = vault_core::device_vault_scope_id(conn);
            std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
            if (!row) return std::nullopt;
            std::optional<vault_core::VaultKdf> local = load_scope_kdf(*row);
            if (!local) return std::nullopt;
            std::vector<vault_core::VaultIncomingRow> rows =
                vault_core::list_vault_incoming_rows(conn, vault_sync::kMetaEntityId);
            const vault_core::VaultIncomingRow* chosen = vault_sync::deciding_meta_row(rows, local);
            if (!chosen) return std::nullopt;
            vault_core::MetaPayload payload;
            std::optional<vault_core::VaultKdf> remote;
            try {
                payload = vault_core::parse_vault_meta_payload(chosen->data);
                remote = vault_core::parse_vault_kdf(payload.kdf);
            } catch (const std::exception&) {
                return std::nullopt;  // the adopt reports the refusal
            }
            // Must stay in step with the same test in adopt_remote_keyblock. An equal key check
            // means the key is already in use, and an older epoch is not taken: at local epoch 4 a
            // remote 3 is passed over, while a different block at 4 goes on.
            if (!remote || remote->key_check == local->key_check || remote->v < 2 ||
                remote->epoch < local->current_epoch()) {
                return std::nullopt;
            }
            // The compact text is what the adopt later compares to tell whether the staged block
            // has changed.
            return Staged{row->vault_id, std::move(*remote), to_compact(payload.kdf)};
        });
    } catch (const Error&) {
        return std::nullopt;  // the adopt reads it again and reports what it finds
    }
    if (!staged) return std::nullopt;
    StagedBlockOpening out;
    out.block_text = std::move(staged->block_text);
    try {
        out.opened = vault_core::open_vault_key(staged->vault_id, staged->remote, secret);
    } catch (const Error&) {
        out.opened.reset();
    }
    return out;
}

// An empty result means there is nothing to adopt or the secret does not open the block; a refusal
// is thrown. On success the changes are committed and the new vault key is returned.
std::optional<SecretBytes> adopt_remote_keyblock(sync::Connection& conn, std::string_view scope,
                                                 std::string_view secret,
                                                 std::optional<std::span<const std::byte>> current_key,
                                                 std::optional<StagedBlockOpening> opening) {
    std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
    if (!row) throw Error("vault_not_protected");
    std::optional<vault_core::VaultKdf> local = load_scope_kdf(*row);
    if (!local) return std::nullopt;
    std::vector<vault_core::VaultIncomingRow> staged =
        vault_core::list_vault_incoming_rows(conn, vault_sync::kMetaEntityId);
    const vault_core::VaultIncomingRow* chosen = vault_sync::deciding_meta_row(staged, local);
    if (!chosen) return std::nullopt;

    vault_core::MetaPayload payload = vault_core::parse_vault_meta_payload(chosen->data);
    std::optional<vault_core::VaultKdf> remote;
    try {
        remote = vault_core::parse_vault_kdf(payload.kdf);
    } catch (const vault_core::KdfError& e) {
        throw Error(std::string(vault_core::kdf_error_code(e)));
    }
    if (!remote) return std::nullopt;
    const std::uint64_t local_epoch = local->current_epoch();
    if (remote->key_check == local->key_check || remote->v < 2 || remote->epoch < local_epoch) return std::nullopt;

    const std::string& vault_id = row->vault_id;
    std::optional<vault_core::OpenedKey> opened;
    // The early result counts only for the very same block; otherwise a block staged in between
    // would be paired with another block's key.
    if (opening && opening->block_text == to_compact(payload.kdf)) {
        if (!opening->opened) return std::nullopt;  // not this secret's block
        opened = std::move(opening->opened);
    } else {
        // Staged anew since it was opened (or never opened): derived here.
        try {
            opened = vault_core::open_vault_key(vault_id, *remote, secret);
        } catch (const Error&) {
            return std::nullopt;  // not this secret's block: the caller reports its own refusal
        }
    }

    vault_core::HeldKeys keys;
    try {
        // Yields the new key at the front, followed by the older keys the block's proof reaches. A
        // chain that fails is refused.
        keys = vault_core::walk_rekey_chain(vault_id, *remote, opened->key.view());
    } catch (const Error&) {
        unverified();
    }

    Branches branches = Branches::One;
    // If the chain reaches this device's epoch with the same key check, the link is shown without
    // the old key. With the local key at 4 and the remote at 6, the key recovered for 4 must
    // match; otherwise the old key itself is needed.
    if (!vault_core::key_check_matches(keys, vault_id, local_epoch, local->key_check)) {
        // Both devices re-keyed this epoch: the block that outranks the
        // other wins on both, whether or not this device's own was pushed.
        bool concurrent = remote->current_epoch() == local_epoch && vault_sync::keyblock_outranks(*remote, *local);
        std::optional<std::span<const std::byte>> old_key;
        // The caller's key counts as the old key only when it matches the stored check, since the
        // descent test below says nothing about this vault if run with some other key.
        if (current_key && vault_core::compute_key_check(vault_id, *current_key) == local->key_check) {
            old_key = current_key;
        }
        if (!old_key) {
            // A concurrent re-key or a claimed link can still be settled once the old key is at
            // hand, so this error asks for that unlock first. With neither, the block is refused.
            if (concurrent || claims_link_from(*remote, local_epoch)) throw Error(std::string(kRekeyUnlockOldFirst));
            unverified();
        }
        if (vault_core::block_descends_from(vault_id, *old_key, local_epoch, *remote, opened->key.view())) {
            // Keeps the old key among the held ones, so that items still sealed under it can be
            // opened during the re-encryption.
            vault_core::add_held_key(keys, local_epoch, SecretBytes(*old_key));
        } else {
            std::optional<vault_core::HeldKeys> both;
            if (concurrent) both = adopt_concurrent_rekey(conn, scope, vault_id, *old_key, keys, *remote);
            if (!both) {
                log::error(kLog, "vault-sync: a staged keyblock opens with the typed secret but does not descend "
                                 "from this vault's key — refused");
                unverified();
            }
            keys = std::move(*both);
            branches = Branches::Both;
        }
    }

    apply_adopted_keyblock(conn, scope, *row, payload, *remote, staged, *chosen, keys, branches);
    // Comes after the commit inside apply_adopted_keyblock, so the snapshot work starts from an
    // adoption that can no longer roll back.
    finish_rekey_snapshots(conn, scope);
    return keys.front().key.clone();
}

}  // namespace zolvet::vault
