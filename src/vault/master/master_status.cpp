/*
 * Builds the status report of one scope from its stored meta row, its items and the session.
 * master_status_core reads the key block first, then looks for encrypted items, and settles the
 * missing-key flag last because it depends on both. A key block that fails to load turns into a
 * flag, so the caller still gets a report. kdf_ms_estimate likewise answers 0 for a pass wrap it
 * cannot read.
 */
#include "vault/master/master_status.h"

#include <limits>

#include "core/error.h"
#include "core/log.h"
#include "vault/crypto/wrap.h"
#include "vault/session/meta.h"
#include "vault/session/scope_key.h"

namespace zolvet::vault {

Json to_json(const MasterStatus& s) {
    Json out = Json::object();
    out["mode"] = s.mode;
    out["unlocked"] = s.unlocked;
    out["epoch"] = s.epoch;
    out["kdfMsEstimate"] = s.kdf_ms_estimate;
    out["keyMissing"] = s.key_missing;
    out["backupAvailable"] = s.backup_available;
    out["kdfCorrupt"] = s.kdf_corrupt;
    out["updateRequired"] = s.update_required;
    return out;
}

std::uint32_t kdf_ms_estimate(const vault_core::VaultKdf& block, std::uint32_t probe_ms) {
    std::optional<vault_core::Wrap> pass;
    try {
        pass = vault_core::read_wrap(block, "pass");
    } catch (const vault_core::KdfError&) {
        return 0;
    }
    if (!pass || probe_ms == 0) return 0;
    // Widened before multiplying, so that large stored costs reach the cap below instead of
    // wrapping. With 65,536 KiB, 3 passes and a 40 ms probe, 196,608 / 19,456 gives 10 whole units
    // and so 400 ms.
    unsigned __int128 units = static_cast<unsigned __int128>(pass->cost.m_cost_kib) * pass->cost.t_cost / 19'456;
    if (units == 0) units = 1;
    unsigned __int128 estimate = units * probe_ms;
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    return estimate > kMax ? kMax : static_cast<std::uint32_t>(estimate);
}

MasterStatus master_status_core(const VaultSession& session, sync::Connection& conn, std::string_view scope) {
    MasterStatus status;
    std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
    if (row) {
        try {
            // The checked load, so that a block without wraps (which no
            // secret can open) shows as corrupt rather than as protected.
            if (load_scope_kdf_checked(*row)) {
                vault_core::VaultKdf block = *load_scope_kdf(*row);
                status.mode = "protected";
                status.epoch = block.epoch;
                status.kdf_ms_estimate = kdf_ms_estimate(block, vault_core::kdf_probe_ms());
            }
        } catch (const Error& e) {
            // Set here too: left at unset, a scope whose block failed to load would look as if it
            // had no master password, and key_missing could be raised as well.
            status.mode = "protected";
            if (e.text() == "vault_update_required") {
                status.update_required = true;
            } else {
                log::error("zolvet::vault",
                           "vault: master_status_core treating this scope as protected-but-corrupt rather than failing "
                           "the command outright ({})",
                           e.text());
                status.kdf_corrupt = true;
            }
        }
    }
    bool encrypted_items = false;
    try {
        encrypted_items = scope_has_encrypted_items(conn, scope);
    } catch (const Error&) {
        encrypted_items = false;  // a failed look counts as none, unreported
    }
    status.unlocked = session.unlocked();
    // Encrypted items exist, yet the meta row gave no key block and the session is locked. Without
    // a meta row the flag stays false.
    status.key_missing = status.mode == "unset" && !session.unlocked() && row.has_value() && encrypted_items;
    return status;
}

}  // namespace zolvet::vault
