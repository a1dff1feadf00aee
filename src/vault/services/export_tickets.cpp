/*
 * Grants a vault export in two steps: a correct secret buys a ticket, and the ticket is later
 * handed back to run one export. The ticket and its issue time share one lock-guarded slot, so a
 * new ticket replaces the old one, and a redeemed ticket is gone before the export is built. The
 * code that builds the export is passed in by the caller. A separate helper lets item-reading code
 * run only after the data key has matched the stored key check.
 */
#include "vault/services/export_tickets.h"

#include <array>

#include "core/error.h"
#include "core/hex.h"
#include "core/uuid.h"
#include "sync/db/sync_db.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/wrap.h"
#include "vault/session/meta.h"
#include "vault/session/scope_key.h"
#include "vault/session/unlock.h"

namespace zolvet::vault {
namespace {

// Visits every byte whatever differs; unequal lengths are simply unequal.
bool equal_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // The differences are gathered with OR, so one differing byte leaves diff non-zero however
    // many equal bytes follow.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

ExportTickets::ExportTickets() : slot_("export ticket lock poisoned") {}

std::string ExportTickets::issue_export_ticket(Instant now) {
    std::array<std::byte, 32> bytes{};
    random_bytes(bytes.data(), bytes.size());
    std::string ticket = to_hex(std::span<const std::byte>(bytes));
    auto slot = slot_.lock();
    slot->held_ticket = ticket;
    slot->issued_at = now;
    return ticket;
}

void ExportTickets::redeem_export_ticket(std::optional<std::string_view> presented, Instant now) {
    // The refusals are ordinary answers: decided under the lock, thrown after
    // it is released, so they never poison the store.
    const char* refusal = nullptr;
    {
        auto slot = slot_.lock();
        // An instant at or before the issue time counts as age zero, so the age is never negative.
        // Age is tested before the text: at exactly 60 s a matching ticket still passes, at 61 s
        // even the right one is refused as expired.
        auto age = slot->held_ticket && now > slot->issued_at ? now - slot->issued_at : Instant::duration::zero();
        if (!slot->held_ticket) {
            refusal = "export_reauth_required";
        } else if (age > kExportTicketLifetime) {
            // Once it is forgotten, a second try gets export_reauth_required instead of expired.
            slot->held_ticket.reset();
            refusal = "export_reauth_expired";
        } else if (!presented || presented->empty() || !equal_constant_time(*presented, *slot->held_ticket)) {
            refusal = "export_reauth_required";
        } else {
            slot->held_ticket.reset();
        }
    }
    if (refusal) throw Error(refusal);
}

Json export_vault_with_ticket(ExportTickets& tickets, std::optional<std::string_view> ticket,
                              ExportTickets::Instant now, std::string_view format,
                              std::optional<SecretText> password, VaultState& state, sync::SyncDb& db,
                              const ExportBuilder& build) {
    // SecretText wipes itself when released, on every path out of here.
    std::optional<SecretText> owned = std::move(password);
    // Spent before anything else is looked at, so a builder that throws costs the ticket too.
    tickets.redeem_export_ticket(ticket, now);
    if (format != "encrypted" && format != "plaintext") throw Error("export_format_unknown");
    // An absent password stays absent, distinct from an empty one. The view borrows from `owned`,
    // which is released when this call ends.
    std::optional<std::string_view> view;
    if (owned) view = std::string_view(owned->data(), owned->size());
    return build(state, db, format == "plaintext", view);
}

Json with_sync_db_export_key(sync::SyncDb& db, std::span<const std::byte> data_key, const ExportItemReader& read) {
    return sync::with_sync_conn(db, [&](sync::Connection& conn) {
        std::string scope = vault_core::device_vault_scope_id(conn);
        std::optional<VaultMetaRow> row = load_vault_meta(conn, scope);
        if (!row) throw Error(std::string(kVaultLocked));
        std::optional<vault_core::VaultKdf> block = load_scope_kdf(*row);
        if (!block) throw Error("vault_needs_bootstrap");
        if (!equal_constant_time(vault_core::compute_key_check(row->vault_id, data_key), block->key_check)) {
            throw Error("vault_kdf_corrupt");
        }
        return read(conn, scope, row->vault_id, data_key);
    });
}

Json authorize_vault_export(VaultState& state, sync::SyncDb& db, ExportTickets& tickets, std::string_view secret) {
    if (!verify_vault_secret(state, db, secret)) return Json(nullptr);
    return Json(tickets.issue_export_ticket(std::chrono::steady_clock::now()));
}

}  // namespace zolvet::vault
