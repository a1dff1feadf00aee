/*
 * Reads the vault's items into one text, returns it plain or sealed, and opens a sealed one again.
 * The text is filled by reference from inside two nested callbacks, so the steps after them work
 * on a finished copy. An ExportError from the password check, the sealing or the opening is
 * reduced by answer_code to a plain Error holding its code.
 */
#include "vault/export/build_export.h"

#include <algorithm>

#include "core/error.h"
#include "sync/db/sync_db.h"
#include "vault/export/export_envelope.h"
#include "vault/export/export_items.h"
#include "vault/services/export_tickets.h"

namespace zolvet::vault {
namespace {

constexpr std::uint32_t kExportMemoryKib = 65'536;
constexpr std::uint32_t kExportTimeMin = 3;
constexpr std::uint32_t kExportTimeMax = 20;

[[noreturn]] void answer_code(const ExportError& e) { throw Error(std::string(export_error_code(e))); }

}  // namespace

sync::KdfParams export_costs(const sync::KdfParams& calibrated) {
    // Passes measured with less memory do not carry over to 64 MiB, so they are dropped: 32768 KiB
    // with 8 passes gives 3, while 65536 KiB with 25 gives 20.
    std::uint32_t passes = calibrated.m_cost_kib < kExportMemoryKib
                               ? kExportTimeMin
                               : std::clamp(calibrated.t_cost, kExportTimeMin, kExportTimeMax);
    return {kExportMemoryKib, passes, 1};
}

Json build_vault_export(VaultState& state, sync::SyncDb& db, bool plaintext, std::optional<std::string_view> password,
                        const KdfCalibration& calibrate) {
    if (!plaintext) {
        try {
            check_export_password(password);
        } catch (const ExportError& e) {
            answer_code(e);
        }
    }

    WipedString document;
    with_vault_state(state, [&](VaultSession& session) {
        if (!session.data_key) throw Error(std::string(kVaultLocked));
        SecretBytes key = session.data_key->clone();  // wiped when this step ends
        with_sync_db_export_key(db, key.view(),
                                [&](sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                                    std::span<const std::byte> data_key) {
                                    document = read_items_for_export(conn, scope, vault_id, data_key,
                                                                     static_cast<std::int64_t>(unix_now_secs()));
                                    // The callback has to return a Json; the real result leaves
                                    // through document.
                                    return Json(nullptr);
                                });
    });
    std::string_view text(document.data(), document.size());
    if (plaintext) return Json(std::string(text));

    try {
        sync::KdfParams cost = export_costs(calibrate());
        return Json(seal_vault_export(text, *password, cost));
    } catch (const ExportError& e) {
        answer_code(e);
    }
}

Json unseal_vault_export(std::string_view content, std::string_view password) {
    try {
        WipedString document = vault_export_envelope(content, password);
        return Json(std::string(document.data(), document.size()));
    } catch (const ExportError& e) {
        answer_code(e);
    }
}

}  // namespace zolvet::vault
