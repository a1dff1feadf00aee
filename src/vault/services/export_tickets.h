// Export re-authentication: a proof of the vault's secret buys one ticket,
// good for one export within 60 seconds of the monotonic clock. Held only in
// memory (the managed state ExportTickets); the callers read the clock and
// pass the instant in.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/poison.h"
#include "core/secret_bytes.h"
#include "core/wiping_allocator.h"
#include "vault/session/vault_state.h"

namespace zolvet::sync {
class Connection;
class SyncDb;
}  // namespace zolvet::sync

namespace zolvet::vault {

inline constexpr std::chrono::seconds kExportTicketLifetime{60};

class ExportTickets {
public:
    using Instant = std::chrono::steady_clock::time_point;
    ExportTickets();

    // A new 64-digit lower-case hex ticket replacing any held one.
    // Throws "export ticket lock poisoned".
    std::string issue_export_ticket(Instant now);
    // Spends the held ticket when `presented` equals it and it is at most 60 s
    // old. Throws "export_reauth_expired" (and forgets it) once older, else
    // "export_reauth_required" for none, a wrong or a missing ticket, which
    // leaves the held ticket usable.
    void redeem_export_ticket(std::optional<std::string_view> presented, Instant now);

    void poison_for_test() { slot_.poison_for_test(); }

private:
    struct Slot {
        std::optional<std::string> held_ticket;
        Instant issued_at{};
    };
    Poisonable<Slot> slot_;
};

// Builds the export text: (session, database, plaintext, password).
using ExportBuilder =
    std::function<Json(VaultState&, sync::SyncDb&, bool plaintext, std::optional<std::string_view> password)>;

// Redeems the ticket, checks the format ("encrypted" / "plaintext", else
// "export_format_unknown" with the ticket spent), then answers the builder's
// result. The password is wiped whatever happens.
Json export_vault_with_ticket(ExportTickets& tickets, std::optional<std::string_view> ticket,
                              ExportTickets::Instant now, std::string_view format,
                              std::optional<SecretText> password, VaultState& state, sync::SyncDb& db,
                              const ExportBuilder& build);

// Reads the items for an export: (connection, scope, vault id, data key).
using ExportItemReader =
    std::function<Json(sync::Connection&, std::string_view, std::string_view, std::span<const std::byte>)>;

// Under the database lock: proves `data_key` is this device's vault key by
// the key block's key check (constant-time), then answers the reader's items.
// "vault_locked" without a meta row, "vault_needs_bootstrap" without a key
// block, "vault_kdf_corrupt" for another key.
Json with_sync_db_export_key(sync::SyncDb& db, std::span<const std::byte> data_key, const ExportItemReader& read);

// Answers the ticket when the secret opens the vault, null when it does not.
Json authorize_vault_export(VaultState& state, sync::SyncDb& db, ExportTickets& tickets, std::string_view secret);

}  // namespace zolvet::vault
