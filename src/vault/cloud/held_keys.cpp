/*
 * Compares key blocks staged from other devices with the block and the keys this device has. A
 * stored block that does not read raises a refusal code, while a staged one is merely passed over,
 * since another device wrote it. keyblock_outranks supplies the ranking behind the choice of the
 * deciding row, the hold on pushing and the final verdict. Without the current key only that
 * ranking can be tested; with it, held_vault_keys lists the keys by epoch and
 * classify_remote_keyblock also checks that the remote key descends from one of them. Nothing is
 * cached between calls.
 */
#include "vault/cloud/held_keys.h"

#include <exception>

#include "core/error.h"
#include "core/log.h"
#include "vault/cloud/gate.h"
#include "vault/cloud/outbox_writer.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/keyblock.h"
#include "vault/crypto/vault_rows.h"
#include "vault/crypto/wrap.h"

namespace zolvet::vault_sync {
namespace {

constexpr std::string_view kLogTarget = "zolvet::vault_sync::rekey";

// nullopt for an absent, null or refused block.
std::optional<vault_core::VaultKdf> try_parse_kdf(const Json& value) {
    try {
        return vault_core::parse_vault_kdf(value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The stored key block: nullopt without one; throws its refusal code.
std::optional<vault_core::VaultKdf> stored_kdf(const vault_core::MetaRowFields& meta) {
    if (!meta.kdf || meta.kdf->empty()) return std::nullopt;
    std::optional<Json> parsed = try_parse_strict(*meta.kdf);
    // This refusal and the one below both leave as Error, the type that staged_rekey_waits and
    // staged_rekey_state catch around this call.
    if (!parsed) throw Error("vault_kdf_corrupt");
    try {
        return vault_core::parse_vault_kdf(*parsed);
    } catch (const vault_core::KdfError& e) {
        throw Error(std::string(vault_core::kdf_error_code(e)));
    }
}

// The key block of a staged meta row; nullopt when it does not read.
std::optional<vault_core::VaultKdf> staged_block(const vault_core::VaultIncomingRow& row) {
    try {
        return vault_core::parse_vault_kdf(vault_core::parse_vault_meta_payload(row.data).kdf);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The staged "__meta__" row that decides (deciding_meta_row).
std::optional<vault_core::VaultIncomingRow> staged_meta_row(sync::Connection& conn,
                                                            const std::optional<vault_core::VaultKdf>& local) {
    std::vector<vault_core::VaultIncomingRow> rows = vault_core::list_vault_incoming_rows(conn, kMetaEntityId);
    // Copied out, because the pointer leads into `rows`, which ends with this function.
    if (const vault_core::VaultIncomingRow* row = deciding_meta_row(rows, local)) return *row;
    return std::nullopt;
}

// A block with the same keyCheck is the same key, however late its updatedAt, and so no re-key.
// With a local block at epoch 2, a remote one of v 2 at epoch 3 with another keyCheck passes; a v
// 1 block never does.
bool is_rekey_above(const vault_core::VaultKdf& remote, const vault_core::VaultKdf& local) {
    return remote.v >= 2 && remote.key_check != local.key_check && keyblock_outranks(remote, local);
}

}  // namespace

vault_core::HeldKeys held_vault_keys(sync::Connection& conn, std::string_view scope,
                                     std::span<const std::byte> current_key) {
    std::optional<vault_core::MetaRowFields> meta = load_meta_fields(conn, scope);
    if (!meta) throw Error("vault_not_protected");
    std::optional<vault_core::VaultKdf> block = stored_kdf(*meta);
    vault_core::HeldKeys held;
    if (!block) {
        // A vault without a key block has had no re-key, so its one key counts as epoch 1.
        held.push_back({1, SecretBytes(current_key)});
        return held;
    }
    try {
        return vault_core::walk_rekey_chain(meta->vault_id, *block, current_key);
    } catch (const std::exception& e) {
        // Not rethrown: the current key still opens what was sealed under it. For a block at epoch
        // 3 the result is then the single entry {3, current key}, and data sealed under older keys
        // finds no key in open_remote_settings.
        log::error(kLogTarget, "vault-sync: the local keyblock's chain does not open ({}); reading with the current "
                   "key only", e.what());
    }
    held.push_back({block->current_epoch(), SecretBytes(current_key)});
    return held;
}

bool queued_meta_has_key_check(sync::Connection& conn, std::string_view scope, std::string_view key_check) {
    sync::Statement st = conn.prepare(
        "SELECT fields FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3 "
        "AND op = 'upsert'");
    st.bind_all(scope, kVaultRecordsEntity, kMetaEntityId);
    // More than one queued row may match, so the search goes on past entries that do not read or
    // that name another key.
    while (st.step()) {
        std::optional<std::string> payload = queued_upsert_payload(st.get<std::string>(0));
        if (!payload) continue;
        try {
            vault_core::MetaPayload meta = vault_core::parse_vault_meta_payload(*payload);
            if (!meta.kdf.is_object()) continue;
            // Read straight from the JSON and not through parse_vault_kdf, so a block that would
            // be refused for another field still counts as carrying the key.
            auto check = meta.kdf.find("keyCheck");
            if (check != meta.kdf.end() && check->is_string() && check->get_ref<const std::string&>() == key_check) {
                return true;
            }
        } catch (const std::exception&) {
            // Not a payload this build reads: it names no key of ours.
        }
    }
    return false;
}

// A strict order: blocks equal in all three fields do not outrank each other. Epoch 3 beats epoch
// 2 whatever their times; at equal epochs the later updatedAt wins, and keyCheck settles a tie. As
// updatedAt is compared as text, it follows time only while devices write it in one format.
bool keyblock_outranks(const vault_core::VaultKdf& a, const vault_core::VaultKdf& b) {
    if (a.current_epoch() != b.current_epoch()) return a.current_epoch() > b.current_epoch();
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.key_check > b.key_check;
}

// Expects `rows` oldest first and walks them from the end. With a local block at epoch 2 and the
// rows [re-key to epoch 3, stale echo of epoch 2], the echo is noted as newest, fails the test,
// and the re-key behind it is returned. The pointer leads into `rows` and is valid only as long as
// that vector is left unchanged.
const vault_core::VaultIncomingRow* deciding_meta_row(const std::vector<vault_core::VaultIncomingRow>& rows,
                                                      const std::optional<vault_core::VaultKdf>& local) {
    const vault_core::VaultIncomingRow* newest = nullptr;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (it->deleted) continue;
        if (!newest) newest = &*it;
        // Without a local block there is nothing to outrank, so the newest live row decides.
        if (!local) break;
        std::optional<vault_core::VaultKdf> block = staged_block(*it);
        if (block && is_rekey_above(*block, *local)) return &*it;
    }
    return newest;
}

bool staged_rekey_waits(sync::Connection& conn, std::string_view scope) {
    std::optional<vault_core::MetaRowFields> meta = load_meta_fields(conn, scope);
    if (!meta) return false;
    std::optional<vault_core::VaultKdf> local;
    try {
        local = stored_kdf(*meta);
    } catch (const Error&) {
        return false;  // the gate's newer-build test speaks for a block that does not read
    }
    if (!local) return false;
    // One match is enough, so the order of the rows does not matter here. The test is the one
    // deciding_meta_row applies, which keeps the hold on pushing in step with the row later chosen
    // for adoption.
    for (const vault_core::VaultIncomingRow& row : vault_core::list_vault_incoming_rows(conn, kMetaEntityId)) {
        if (row.deleted) continue;
        std::optional<vault_core::VaultKdf> block = staged_block(row);
        if (block && is_rekey_above(*block, *local)) return true;
    }
    return false;
}

// The order of the tests carries the meaning: equal keys first, then keys already held, then age,
// and only for what remains the cryptographic descent. A caller must therefore pass `held` for the
// same vault and local block, or a known key may end as Unverified.
RemoteKeyblockVerdict classify_remote_keyblock(std::string_view vault_id, const Json& local_block,
                                               const vault_core::HeldKeys& held, const Json& remote_block) {
    std::optional<vault_core::VaultKdf> local = try_parse_kdf(local_block);
    std::optional<vault_core::VaultKdf> remote = try_parse_kdf(remote_block);
    if (!local || !remote) return RemoteKeyblockVerdict::Undecided;
    if (local->key_check == remote->key_check) return RemoteKeyblockVerdict::Same;
    std::uint64_t r = remote->current_epoch();
    if (vault_core::key_check_matches(held, vault_id, r, remote->key_check)) return RemoteKeyblockVerdict::Held;
    // When both blocks are older than v 2, differing keys cannot be settled by a re-key link, so
    // no verdict is given.
    if (local->v < 2 && remote->v < 2) return RemoteKeyblockVerdict::Undecided;
    // An older epoch is nothing to adopt even if its key is not among the held ones: local 4
    // against remote 3 gives Held. Past this line the remote epoch is equal or higher.
    if (r < local->current_epoch()) return RemoteKeyblockVerdict::Held;
    bool through_previous = false;
    try {
        // A throw means the descent does not check. Both results mean that it does; true marks the
        // case where the ranking must still choose between two re-keys. With both blocks at epoch
        // 3, made from the key of epoch 2, the remote one is Verified if it ranks higher and
        // Outranked if not.
        through_previous = vault_core::verify_rekey_link(vault_id, held, *remote);
    } catch (const std::exception&) {
        return RemoteKeyblockVerdict::Unverified;
    }
    // Both devices re-keyed from the same epoch and the same key: one of the
    // two wins on every device, whichever the cloud kept last and whether or
    // not this device's own block was pushed already.
    if (through_previous && !keyblock_outranks(*remote, *local)) return RemoteKeyblockVerdict::Outranked;
    return RemoteKeyblockVerdict::Verified;
}

std::optional<Json> open_remote_settings(const vault_core::HeldKeys& held, std::string_view vault_id,
                                         const vault_core::MetaPayload& payload) {
    // Built from the remote payload's own key block, because the settings were sealed with that
    // block as associated data. Only the key changes from one try to the next.
    std::string aad = vault_core::settings_aad(vault_id, payload.kdf);
    for (const vault_core::HeldKey& entry : held) {
        try {
            // A wrong key and damaged data both surface as an exception here, so nullopt does not
            // tell which of them it was.
            return vault_core::vault_decrypt(entry.key.view(), aad, payload.sn, payload.sc);
        } catch (const std::exception&) {
            // Sealed under another key: try the next.
        }
    }
    return std::nullopt;
}

std::optional<std::string> staged_rekey_state(sync::Connection& conn, std::string_view scope,
                                              std::optional<std::span<const std::byte>> current_key) {
    std::optional<vault_core::MetaRowFields> meta = load_meta_fields(conn, scope);
    if (!meta) return std::nullopt;
    std::optional<vault_core::VaultKdf> local;
    try {
        local = stored_kdf(*meta);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!local) return std::nullopt;
    std::optional<vault_core::VaultIncomingRow> row = staged_meta_row(conn, local);
    if (!row) return std::nullopt;
    vault_core::MetaPayload payload;
    try {
        payload = vault_core::parse_vault_meta_payload(row->data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The presence of a key tells unlocked from locked. With it the descent can be checked, so the
    // answer is a verdict and never "pending".
    if (current_key) {
        vault_core::HeldKeys held = held_vault_keys(conn, scope, *current_key);
        Json local_json = vault_core::serialize_vault_kdf(*local);
        switch (classify_remote_keyblock(meta->vault_id, local_json, held, payload.kdf)) {
        case RemoteKeyblockVerdict::Verified: return "verified";
        case RemoteKeyblockVerdict::Unverified: return "unverified";
        // Same, Held, Undecided and Outranked leave the user nothing to adopt, so no state is
        // reported.
        default: return std::nullopt;
        }
    }
    std::optional<vault_core::VaultKdf> remote = try_parse_kdf(payload.kdf);
    if (!remote) return std::nullopt;
    // Tested again because staged_meta_row falls back to the newest live row, which may be no
    // re-key at all. "pending" claims a higher rank only; whether the key descends from ours stays
    // open until the vault is unlocked.
    if (is_rekey_above(*remote, *local)) return "pending";
    return std::nullopt;
}

}  // namespace zolvet::vault_sync
