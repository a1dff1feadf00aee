#include "mcp/connection_lookup.h"

#include <optional>

#include "core/json.h"
#include "lib/app.h"
#include "mcp/settings/settings.h"
#include "sync/db/sync_db.h"
#include "vault/crypto/device_scope.h"
#include "vault/items/item_rows.h"
#include "vault/session/meta.h"
#include "vault/session/vault_state.h"

namespace zolvet::mcp {
namespace {

// The highest key-block format this build reads.
constexpr std::uint64_t kNewestKdfVersion = 2;

bool vault_unlocked(lib::App& app) {
    auto state = app.state<vault::VaultState>();
    if (!state) return false;
    try {
        return state->lock()->unlocked();
    } catch (const Error&) {
        return false;  // poisoned
    }
}

// Runs fn on the account database; nullopt when it is not registered, its
// lock is poisoned, no database is open, or fn's reads fail. The failure is
// caught inside the access so it never poisons the database's lock.
template <class F>
auto read_account_db(lib::App& app, F&& fn) -> std::optional<std::invoke_result_t<F&, sync::Connection&>> {
    using R = std::invoke_result_t<F&, sync::Connection&>;
    auto db = app.state<sync::SyncDb>();
    if (!db) return std::nullopt;
    try {
        return sync::with_sync_conn(*db, [&](sync::Connection& conn) -> std::optional<R> {
            try {
                return fn(conn);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        });
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The key block is of a newer format: its JSON has a whole number `v` above 2.
bool kdf_needs_update(const std::optional<std::string>& kdf) {
    if (!kdf) return false;
    auto block = try_parse_strict(*kdf);
    if (!block || !block->is_object()) return false;
    auto v = block->find("v");
    if (v == block->end()) return false;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>() > kNewestKdfVersion;
    if (v->is_number_integer()) return v->get<std::int64_t>() > static_cast<std::int64_t>(kNewestKdfVersion);
    return false;
}

ConnectionStatus locked_status(lib::App& app) {
    auto update = read_account_db(app, [](sync::Connection& conn) {
        auto meta = vault::load_vault_meta(conn, vault_core::device_vault_scope_id(conn));
        return meta && kdf_needs_update(meta->kdf);
    });
    return update && *update ? ConnectionStatus::VaultUpdateRequired : ConnectionStatus::VaultLocked;
}

ConnectionLookup target_of(const vault::VaultItemRow& row) {
    if (row.deleted || row.item_type != "sftp") return ConnectionStatus::Unavailable;
    Json index = try_parse_strict(row.idx).value_or(Json::object());
    if (!index.is_object()) index = Json::object();

    auto protocol = index.find("protocol");
    if (protocol != index.end() && protocol->is_string() && *protocol != "sftp") return ConnectionStatus::Unavailable;

    auto host = index.find("host");
    if (host == index.end() || !host->is_string() || host->get_ref<const std::string&>().empty())
        return ConnectionStatus::Unavailable;

    std::uint16_t port = 22;
    if (auto p = index.find("port"); p != index.end()) {
        std::optional<std::uint64_t> n;
        if (p->is_number_unsigned()) n = p->get<std::uint64_t>();
        if (p->is_number_integer() && !p->is_number_unsigned() && p->get<std::int64_t>() >= 0)
            n = static_cast<std::uint64_t>(p->get<std::int64_t>());
        // A port beyond 65535 names no server; its low 16 bits would name the wrong one.
        if (n && *n > 65535) return ConnectionStatus::Unavailable;
        if (n) port = static_cast<std::uint16_t>(*n);
    }

    auto user = index.find("username");
    std::string username = user != index.end() && user->is_string() ? user->get<std::string>() : std::string();
    return ConnectionTarget{row.name, host->get<std::string>(), std::move(username), port};
}

}  // namespace

ConnectionLookup lookup_connection(lib::App& app, std::string_view connection_id) {
    // A team credential is refused whatever the vault's state; it needs no read.
    if (connection_id.starts_with("team:")) return ConnectionStatus::Unavailable;
    if (!vault_unlocked(app)) return locked_status(app);
    auto row = read_account_db(app, [&](sync::Connection& conn) {
        return vault::load_vault_item_row(conn, vault_core::device_vault_scope_id(conn), connection_id);
    });
    if (!row || !*row) return ConnectionStatus::Unavailable;
    return target_of(**row);
}

std::vector<AllowedConnection> TerminalConnectionsHook::allowed_connections() const {
    return allowed_terminal_connections(*app_);
}

bool TerminalConnectionsHook::terminal_visible_tab() const { return mcp::terminal_visible_tab(*app_); }

}  // namespace zolvet::mcp
