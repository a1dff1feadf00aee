/*
 * Binds the export and unseal commands to their handlers. Each handler decodes its arguments
 * first, then moves them into a closure that on_pool runs, so the closure has to own whatever text
 * it reads. An export goes through export_vault_with_ticket, which receives build_vault_export as
 * a callback.
 */
#include "vault/export/export_commands.h"

#include <chrono>
#include <optional>
#include <string>

#include "lib/app.h"
#include "sync/db/sync_db.h"
#include "vault/on_pool.h"
#include "vault/export/build_export.h"
#include "vault/services/export_tickets.h"

namespace zolvet::vault {
namespace {

using boost::asio::awaitable;

awaitable<Json> vault_export_data(lib::Invocation& in) {
    auto state = in.state<VaultState>("state");
    auto tickets = in.state<ExportTickets>("tickets");
    lib::App& app = in.app();
    // Decoded before any work: a missing or mistyped argument spends no ticket.
    auto format = in.arg<std::string>("format");
    auto password = in.opt<SecretText>("password");
    auto ticket = in.opt<std::string>("ticket");
    return on_pool(in, [state, tickets, &app, format = std::move(format), password = std::move(password),
                        ticket = std::move(ticket)]() mutable {
        // Read when the job starts, so time spent waiting for the pool is included.
        auto now = std::chrono::steady_clock::now();
        std::optional<std::string_view> presented;
        // Only a view; it stays valid because the closure owns ticket throughout the call.
        if (ticket) presented = *ticket;
        // The lambda leaves out the calibration argument, so the default from build_export.h, the
        // real measurement, applies.
        ExportBuilder build = [](VaultState& s, sync::SyncDb& db, bool plaintext,
                                 std::optional<std::string_view> pw) {
            return build_vault_export(s, db, plaintext, pw);
        };
        return export_vault_with_ticket(*tickets, presented, now, format, std::move(password), *state,
                                        sync::sync_db_of(app), build);
    });
}

awaitable<Json> vault_export_unseal(lib::Invocation& in) {
    auto content = in.arg<std::string>("content");
    auto password = in.arg<SecretText>("password");
    return on_pool(in, [content = std::move(content), password = std::move(password)] {
        return unseal_vault_export(content, as_view(password));
    });
}

}  // namespace

void register_vault_export_commands(lib::CommandRegistry& commands) {
    commands.bind("vault_export_data", &vault_export_data);
    commands.bind("vault_export_unseal", &vault_export_unseal);
}

}  // namespace zolvet::vault
