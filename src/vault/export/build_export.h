// Producing an export: the document read under the vault's key, as is or
// sealed under an export password. Runs on the blocking pool; the vault
// state's lock and, inside it, the database's lock are held only while the
// items are read, never while the costs are calibrated or the text is sealed.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "core/json.h"
#include "sync/db/crypto_key.h"
#include "vault/session/vault_state.h"

namespace zolvet::sync {
class SyncDb;
}

namespace zolvet::vault {

// Times the machine's Argon2id (sync::calibrate_kdf); tests inject their own.
using KdfCalibration = std::function<sync::KdfParams()>;

// The sealing costs: 64 MiB and one lane always; 3 passes when the
// calibration had to settle below 64 MiB, else its passes within 3..20.
sync::KdfParams export_costs(const sync::KdfParams& calibrated);

// The export text: the document when `plaintext`, else its envelope. The
// password is checked before the vault is touched (encrypted only). Errors
// are thrown as zolvet::Error with the text the command answers: the bare
// code of an ExportError (its detail goes to the log), "vault_locked",
// "vault state poisoned", the key check's texts, an item's opening failure.
Json build_vault_export(VaultState& state, sync::SyncDb& db, bool plaintext, std::optional<std::string_view> password,
                        const KdfCalibration& calibrate = sync::calibrate_kdf);

// Opens an envelope for vault_export_unseal: the document, or the bare code.
Json unseal_vault_export(std::string_view content, std::string_view password);

}  // namespace zolvet::vault
