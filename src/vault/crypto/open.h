// Two decisions on top of the key wraps and the key block: opening the data
// key from a secret the user typed, and deciding whether a key block received
// from the cloud service may replace the local one. They read no table and
// keep no state; open_vault_key runs up to two derivations (blocking pool).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/secret_bytes.h"
#include "vault/crypto/keyblock.h"

namespace zolvet::vault_core {

struct OpenedKey {
    SecretBytes key;             // the 32-byte data key
    bool via_recovery = false;   // true exactly when the "recovery" wrap opened it
};

// Where open_vault_key sends the notes of wraps that could not be read or
// refused the secret when no wrap opened. The default writes each as an
// error record "vault: <note>" (target zolvet::vault). Notes never hold the secret.
using VaultDiagnostics = void (*)(std::string_view note);
void log_vault_diagnostic(std::string_view note);

// Tries "recovery" first when the secret has the shape of 12 recovery words,
// else "pass" first. Throws zolvet::Error with one code: "bad_passphrase",
// or the code of the first wrap that was unreadable or refused for another
// reason ("vault_kdf_unsupported", "vault_update_required", "vault_kdf_corrupt").
OpenedKey open_vault_key(std::string_view vault_id, const VaultKdf& block, std::string_view secret,
                         VaultDiagnostics diagnostics = &log_vault_diagnostic);

// nullopt when the remote block may be adopted; otherwise the refusal text
// (for example "remote kdf has no passphrase wrap"). `local` is the stored
// block (JSON null when the device has none).
std::optional<std::string> check_remote_kdf(const Json& remote, const Json& local, std::string_view vault_id,
                                            std::span<const std::byte> live_key);

// "vault_update_required" unchanged; anything else as "vault_kdf_refused: <text>".
std::string kdf_refusal_code(std::string refusal);

}  // namespace zolvet::vault_core
