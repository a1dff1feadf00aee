#include "vault/session/unlock.h"

#include <chrono>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/newer_build.h"
#include "vault/crypto/vault_rows.h"
#include "vault/crypto/wrap.h"
#include "vault/master/adopt_keyblock.h"
#include "vault/session/meta.h"
#include "vault/session/scope_key.h"
#include "vault/session/settings.h"

namespace zolvet::vault {
namespace {

constexpr std::string_view kLog = "zolvet::vault";

// What an unlock read of the scope, before any derivation.
struct ScopeRead {
    std::string scope;
    VaultMetaRow row;
    vault_core::VaultKdf block;
};

// Steps before the derivation, in the order the answers must come.
ScopeRead read_scope_for_unlock(sync::Connection& conn, std::optional<std::string_view> secret) {
    std::string scope = vault_core::device_vault_scope_id(conn);
    std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
    if (!row) throw Error("vault_needs_bootstrap");
    if (row->version > kMetaVersion) {
        log::error(kLog, "vault: meta is version {} but this build understands at most {}", row->version,
                   kMetaVersion);
        throw Error("vault_needs_upgrade");
    }
    vault_core::VaultKdf block = scope_key_block_to_open(conn, scope, *row, secret.has_value());
    return {std::move(scope), std::move(*row), std::move(block)};
}

bool same_stored_block(sync::Connection& conn, const ScopeRead& read) {
    if (vault_core::device_vault_scope_id(conn) != read.scope) return false;
    std::optional<VaultMetaRow> now = load_vault_meta(conn, read.scope);
    return now && now->vault_id == read.row.vault_id && now->version == read.row.version && now->kdf == read.row.kdf;
}

// A weak wrap that the unlock may strengthen, as decided under the lock.
struct WeakWrap {
    std::string slot;
    vault_core::WrapCost old_cost;
};

std::optional<WeakWrap> find_weak_wrap(sync::Connection& conn, const ScopeRead& read, std::string_view slot) {
    // A key block from the cloud is waiting: leave the local one alone.
    if (!vault_core::list_vault_incoming_rows(conn, vault_core::kMetaItemId).empty()) return std::nullopt;
    if (vault_core::meta_requires_update(vault_core::MetaRowFields{read.row.vault_id, read.row.kdf}, conn)) {
        throw Error("vault_update_required");
    }
    std::optional<vault_core::Wrap> wrap = vault_core::read_wrap(read.block, slot);
    if (!wrap) return std::nullopt;
    if (wrap->cost.m_cost_kib >= kWrapFloorMemoryKib && wrap->cost.t_cost >= kWrapFloorPasses) return std::nullopt;
    return WeakWrap{std::string(slot), wrap->cost};
}

// Builds and proves the stronger wrap without the database lock, then writes
// it only over the block it was built from. Failures are logged: the old
// wrap stays, and the next unlock tries again.
void upgrade_weak_wrap(sync::SyncDb& db, const ScopeRead& read, const WeakWrap& weak, std::string_view secret,
                       std::span<const std::byte> key, const KdfCalibration& calibrate) {
    try {
        std::uint64_t epoch = read.block.v < 2 ? 1 : read.block.epoch;
        vault_core::Wrap wrap = make_secret_wrap(read.row.vault_id, weak.slot, secret, key, read.block.key_check,
                                                 read.block.v, epoch, calibrate);
        vault_core::VaultKdf block = read.block;
        vault_core::set_wrap(block, weak.slot, wrap);
        block.updated_at = now_utc_text();
        // The proof that the secret opens the new block, made here rather
        // than inside the write's transaction so no derivation holds the lock.
        vault_core::open_vault_key(read.row.vault_id, block, secret);
        bool written = sync::with_sync_conn(db, [&](sync::Connection& conn) {
            if (!same_stored_block(conn, read)) return false;
            write_kdf_transaction(conn, read.scope, read.row.vault_id, key, block, std::nullopt);
            return true;
        });
        if (!written) {
            log::warn(kLog, "vault: the kdf block changed while a stronger {} wrap was built; re-wrap skipped",
                      weak.slot);
            return;
        }
        log::info(kLog, "vault: re-wrapped the {} slot from m={} t={} to m={} t={}", weak.slot,
                  weak.old_cost.m_cost_kib, weak.old_cost.t_cost, wrap.cost.m_cost_kib, wrap.cost.t_cost);
    } catch (const std::exception& e) {
        log::warn(kLog, "vault: could not re-wrap at the stronger KDF params ({}); will retry next unlock", e.what());
    }
}

void refresh_settings(VaultSession& session, sync::SyncDb& db) {
    VaultSettings settings = sync::with_sync_conn(db, [](sync::Connection& conn) {
        return settings_from_meta_row(ensure_vault_meta(conn, vault_core::device_vault_scope_id(conn)));
    });
    if (settings.lock_timeout_minutes == 0) {
        session.lock_timeout.reset();
    } else {
        session.lock_timeout = std::chrono::minutes(settings.lock_timeout_minutes);
    }
    session.note_activity();
}

}  // namespace

void unlock_vault_session(VaultSession& session, sync::SyncDb& db, std::optional<std::string_view> secret,
                          const KdfCalibration& calibrate) {
    if (session.unlocked()) {
        refresh_settings(session, db);
        return;
    }
    ScopeRead read = sync::with_sync_conn(db, [&](sync::Connection& conn) { return read_scope_for_unlock(conn, secret); });

    // The derivations: only the session lock is held here.
    std::optional<vault_core::OpenedKey> opened;
    std::optional<Error> refusal;
    try {
        opened = vault_core::open_vault_key(read.row.vault_id, read.block, *secret);
    } catch (const Error& e) {
        refusal = e;
    }

    // A secret the stored block refuses may open a staged re-key: that
    // block is opened here as well, outside the database.
    std::optional<StagedBlockOpening> opening;
    if (!opened && refusal && refusal->text() == "bad_passphrase") opening = open_staged_keyblock(db, *secret);

    std::optional<WeakWrap> weak;
    SecretBytes key = sync::with_sync_conn(db, [&](sync::Connection& conn) -> SecretBytes {
        if (!same_stored_block(conn, read)) {
            // The block changed while we derived: open once more, as it is now.
            read = read_scope_for_unlock(conn, secret);
            opened.reset();
            refusal.reset();
            try {
                opened = vault_core::open_vault_key(read.row.vault_id, read.block, *secret);
            } catch (const Error& e) {
                refusal = e;
            }
        }
        if (!opened) {
            if (refusal->text() != "bad_passphrase") throw *refusal;
            std::optional<SecretBytes> adopted =
                adopt_remote_keyblock(conn, read.scope, *secret, std::nullopt, std::move(opening));
            if (!adopted) throw *refusal;
            return std::move(*adopted);
        }
        try {
            weak = find_weak_wrap(conn, read, opened->via_recovery ? "recovery" : "pass");
        } catch (const std::exception& e) {
            // Also a wrap refusal: a failed upgrade never fails the unlock
            // (and must not poison the database lock on its way out).
            log::warn(kLog, "vault: could not re-wrap at the stronger KDF params ({}); will retry next unlock",
                      e.what());
        }
        return std::move(opened->key);
    });
    if (weak) upgrade_weak_wrap(db, read, *weak, *secret, key.view(), calibrate);

    install_data_key(session, std::move(key));
    refresh_settings(session, db);
}

VaultStatus unlock_and_report(VaultState& state, sync::SyncDb& db, std::optional<std::string_view> secret,
                              const UnlockHook& hook, const KdfCalibration& calibrate) {
    return with_vault_state(state, [&](VaultSession& session) {
        unlock_vault_session(session, db, secret, calibrate);
        if (hook) hook(session.data_key ? session.data_key->view() : std::span<const std::byte>{});
        return build_vault_status(session, db);
    });
}

bool verify_vault_secret(VaultState& state, sync::SyncDb& db, std::string_view secret) {
    try {
        with_vault_state(state, [](VaultSession& session) { session.note_activity(); });
    } catch (const Error&) {
        // A poisoned session is not this command's concern: it only skips the note.
    }
    return sync::with_sync_conn(db, [&](sync::Connection& conn) {
        std::string scope = vault_core::device_vault_scope_id(conn);
        std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
        if (!row) throw Error("vault_needs_bootstrap");
        try {
            open_scope_key(conn, scope, *row, secret);  // the opened key is wiped as it goes
            return true;
        } catch (const Error&) {
            return false;
        }
    });
}

}  // namespace zolvet::vault
