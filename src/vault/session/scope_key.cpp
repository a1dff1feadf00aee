/*
 * Decides what a scope's stored key block permits before a key is derived. The column text is
 * parsed into a block, and the functions built on that parse turn its state (absent, without
 * wraps, usable) into an answer or an error code. Opening a key runs through the full check first,
 * while the test for a first key block looks only at the raw column and the items.
 */
#include "vault/session/scope_key.h"

#include "core/error.h"
#include "core/log.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/json_detail.h"
#include "vault/crypto/wire.h"
#include "vault/session/meta.h"

namespace zolvet::vault {
namespace {

constexpr std::string_view kLog = "zolvet::vault";

[[noreturn]] void fail(std::string_view code) { throw Error(std::string(code)); }

// The type is checked first, so a wraps value that is not an object counts as none, just as {}
// does.
bool has_wraps(const vault_core::VaultKdf& block) { return block.wraps.is_object() && !block.wraps.empty(); }

}  // namespace

SecretBytes random_key_32() {
    SecretBytes key(32);
    vault_core::fill_random(key.span());  // a throw drops (and wipes) the buffer
    return key;
}

std::string now_utc_text() { return vault_core::utc_from_unix_secs(static_cast<std::int64_t>(unix_now_secs())); }

bool scope_has_encrypted_items(sync::Connection& conn, std::string_view scope) {
    // EXISTS yields one row even for an empty scope, so the query has a result to read. Tombstones
    // and rows without data do not count.
    return conn.query_one<bool>(
        "SELECT EXISTS(SELECT 1 FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 AND data IS NOT NULL)", scope);
}

std::optional<vault_core::VaultKdf> load_scope_kdf(const VaultMetaRow& row) {
    if (!row.kdf) return std::nullopt;
    // Parsing and checking fail in separate steps: text that is not JSON gets one fixed code,
    // while a refused block gets the code of its own reason.
    Json parsed;
    try {
        parsed = vault_core::parse_vault_json(*row.kdf);
    } catch (const std::exception& e) {
        log::error(kLog, "vault: kdf column unparseable json: {}", e.what());
        fail("vault_kdf_corrupt");
    }
    try {
        return vault_core::parse_vault_kdf(parsed);
    } catch (const vault_core::KdfError& e) {
        log::error(kLog, "vault: kdf block refused ({})", e.description());
        fail(vault_core::kdf_error_code(e));
    }
}

bool load_scope_kdf_checked(const VaultMetaRow& row) {
    std::optional<vault_core::VaultKdf> block = load_scope_kdf(row);
    if (!block) return false;
    if (has_wraps(*block)) return true;
    log::error(kLog,
               "vault: kdf block present but has no wraps at all — refusing rather than treating this row as "
               "protected (every wrap would refuse, indistinguishably from a wrong passphrase) or as unprotected "
               "(bootstrap would silently overwrite it)");
    fail("vault_kdf_corrupt");
}

vault_core::VaultKdf scope_key_block_to_open(sync::Connection& conn, std::string_view scope, const VaultMetaRow& row,
                                              bool secret_given) {
    std::optional<vault_core::VaultKdf> block = load_scope_kdf(row);
    if (!block) {
        // A missing block alone is ambiguous: with one live sealed item the key is missing, with
        // none the scope can still be bootstrapped.
        if (scope_has_encrypted_items(conn, scope)) {
            log::error(kLog,
                       "vault: this scope holds encrypted items but has never been protected by a passphrase — "
                       "refusing rather than treating it as empty");
            fail("vault_key_missing");
        }
        fail("vault_needs_bootstrap");
    }
    if (!has_wraps(*block)) {
        log::error(kLog,
                   "vault: this scope's kdf block has no wraps — refusing rather than demanding a passphrase that "
                   "structurally cannot open it");
        fail("vault_kdf_corrupt");
    }
    // Asked last, so a caller without a secret still learns of a missing or unusable block first.
    if (!secret_given) fail("passphrase_required");
    return std::move(*block);
}

vault_core::OpenedKey open_scope_key(sync::Connection& conn, std::string_view scope, const VaultMetaRow& row,
                                     std::optional<std::string_view> secret) {
    vault_core::VaultKdf block = scope_key_block_to_open(conn, scope, row, secret.has_value());
    // secret holds a value here, because the call above throws otherwise.
    return vault_core::open_vault_key(row.vault_id, block, *secret);
}

void load_vault_scope(sync::Connection& conn, std::string_view scope) {
    std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
    if (!row) return;
    // The text is not parsed, so even a damaged block keeps a first key from replacing it.
    if (row->kdf) fail("master_already_set");
    if (scope_has_encrypted_items(conn, scope)) fail("vault_key_missing");
}

void with_sync_db_vault_store_write(VaultState& state, sync::SyncDb& db) {
    with_vault_state(state, [&](VaultSession& session) {
        // Pruning comes first, so it happens whether or not the scope check then throws.
        prune_prepared_changes(session);
        sync::with_sync_conn(db, [](sync::Connection& conn) {
            load_vault_scope(conn, vault_core::device_vault_scope_id(conn));
        });
    });
}

}  // namespace zolvet::vault
