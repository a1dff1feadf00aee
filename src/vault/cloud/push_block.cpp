/*
 * Turns the text of a refused push into a short reason, stores it in vault_device and hands it
 * back while a meta upsert sits in the outbox. Setting and reading share that outbox check, so a
 * stored reason goes quiet as soon as the queued upsert is gone, even if the key has not been
 * cleared yet.
 */
#include "vault/cloud/push_block.h"

#include <array>
#include <utility>

#include "vault/cloud/outbox_writer.h"
#include "vault/crypto/vault_rows.h"

namespace zolvet::vault_sync {

bool meta_upsert_queued(sync::Connection& conn) {
    return conn.query_one<bool>(
        "SELECT EXISTS(SELECT 1 FROM outbox WHERE entity_type = ?1 AND entity_id = ?2 AND op = 'upsert')",
        kVaultRecordsEntity, kMetaEntityId);
}

void set_rekey_push_block(sync::Connection& conn, std::string_view refusal) {
    // Checked in this order: a refusal naming both kinds asks for a sign-in first.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCodes{{
        {"recent_auth_required", "reauth"},
        {"second_factor_required", "reauth"},
        {"vault_rekeyed", "rekeyed"},
        {"vault_epoch_jump", "rekeyed"},
    }};
    std::string_view reason;
    for (const auto& [code, value] : kCodes) {
        if (refusal.find(code) != std::string_view::npos) {
            reason = value;
            break;
        }
    }
    // A refusal that names none of the codes leaves a reason stored earlier in place.
    if (reason.empty() || !meta_upsert_queued(conn)) return;
    vault_core::vault_device_set(conn, kRekeyPushBlockedKey, reason);
}

void clear_rekey_push_block(sync::Connection& conn) {
    conn.execute("DELETE FROM vault_device WHERE key = ?1", kRekeyPushBlockedKey);
}

std::optional<std::string> read_rekey_push_block(sync::Connection& conn) {
    if (!meta_upsert_queued(conn)) return std::nullopt;
    return vault_core::vault_device_get(conn, kRekeyPushBlockedKey);
}

}  // namespace zolvet::vault_sync
