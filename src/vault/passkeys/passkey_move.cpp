/*
 * Takes passkeys out of login items in two stages: a login's embedded records are first written or
 * merged into rows of their own, and the login is then rewritten without them, at once when the
 * rows do not sync, otherwise only when each row has a server_seq. move_deferred_passkeys is the
 * guarded entry, going on only with the vault lock held, the session unlocked and nothing staged.
 * It reaches link_passkeys_to_logins, which runs move_login for each candidate. No progress mark
 * is stored: each pass works out from the rows what is left to do.
 */
#include "vault/passkeys/passkey_move.h"

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "lib/app.h"
#include "vault/cloud/incoming.h"
#include "vault/cloud/kick.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/passkey_records.h"
#include "vault/items/change_notify.h"
#include "vault/items/item_read.h"
#include "vault/items/item_rows.h"
#include "vault/items/item_write.h"
#include "vault/items/savepoint.h"
#include "vault/passkeys/passkey_rows.h"
#include "vault/passkeys/passkey_store.h"
#include "vault/session/meta.h"
#include "vault/session/scope_key.h"

namespace zolvet::vault {
namespace {

constexpr std::string_view kLogTarget = "zolvet::vault";

std::vector<std::string> logins_holding_passkeys(sync::Connection& conn, std::string_view scope) {
    // The CASE keeps the json functions away from an idx that is not valid JSON, which would fail
    // the whole query. The type test matters too: SQLite sorts text above numbers, so a
    // passkeyCount of "0" stored as text would pass the > 0 comparison.
    sync::Statement st = conn.prepare(
        "SELECT id FROM vault_items WHERE workspace_id = ?1 AND item_type = 'password' AND deleted = 0\n"
        "  AND substr(name, 1, 2) != '__'\n"
        "  AND CASE WHEN json_valid(idx) THEN json_type(idx, '$.passkeyCount') = 'integer'\n"
        "      AND json_extract(idx, '$.passkeyCount') > 0 ELSE 0 END\n"
        "ORDER BY id");
    st.bind(1, scope);
    // The ids are gathered before the first move, so logins are not rewritten while this query is
    // still reading the same table.
    std::vector<std::string> ids;
    while (st.step()) ids.push_back(st.get<std::string>(0));
    return ids;
}

// The passkeys moved out of one login: 0 when there was nothing to move or
// the login waits for its rows to reach the service.
std::int64_t move_login(const VaultSession& session, sync::Connection& conn, std::string_view scope,
                        std::string_view vault_id, std::span<const std::byte> key, const std::string& login_id) {
    auto [row, data] = open_item_row(conn, scope, vault_id, key, login_id);
    std::optional<vault_core::CollectedPasskeys> collected =
        vault_core::collect_passkey_records(login_id, data, now_utc_text());
    // From here on only the collected copy is used, so the opened login is cleared before the
    // early return as well.
    wipe_json_strings(data);
    if (!collected) return 0;
    // Clears the collected login and records on every way out, the early return and exceptions
    // included. It refers to the collected value and is declared after it, so it is destroyed
    // first.
    struct Wipe {
        vault_core::CollectedPasskeys& c;
        ~Wipe() {
            wipe_json_strings(c.login);
            for (auto& [id, record] : c.records) wipe_json_strings(record);
        }
    } wipe{*collected};

    std::vector<OpenedPasskeyRow> own =
        parse_passkeys_array(load_login_passkey_rows(conn, scope, vault_id, key, login_id), login_id);
    bool syncs = passkey_rows_sync_enabled(conn, scope, row.sync_mode);
    {
        // The rows are committed before the login is touched. If the later rewrite fails, the
        // login still holds its passkeys, and the next pass finds these rows by id and merges into
        // them.
        Savepoint tx(conn);
        for (const auto& [row_id, record] : collected->records) {
            const OpenedPasskeyRow* kept = nullptr;
            for (const OpenedPasskeyRow& candidate : own) {
                if (candidate.first.id == row_id) kept = &candidate;
            }
            if (!kept) {
                write_passkey_row(conn, scope, vault_id, key, row.sync_mode, syncs, row_id, record);
                continue;
            }
            Json merged = vault_core::merge_passkey_record(kept->second, record);
            // An unchanged record in the right mode is not written again, since each write raises
            // the version and may queue the row once more. A difference in sync mode alone is
            // enough to write, so that the row follows its login.
            if (!json_equal(merged, kept->second) || kept->first.sync_mode != row.sync_mode) {
                write_passkey_row(conn, scope, vault_id, key, row.sync_mode, syncs, row_id, merged);
            }
            wipe_json_strings(merged);
        }
        tx.commit();
    }
    if (syncs) {
        // The login keeps its passkeys until every record has reached the service.
        for (const auto& [row_id, record] : collected->records) {
            std::optional<VaultItemRow> written = load_vault_item_row(conn, scope, row_id);
            // A new row has no server_seq. For a syncing login with two new passkeys, the first
            // pass writes two rows and returns 0 here; a later pass that finds both numbered, with
            // nothing to merge, goes on to the rewrite and returns 2.
            if (!written || !written->server_seq) return 0;
        }
    }
    PutItem rewrite{login_id, "password", row.name, std::nullopt, std::nullopt, collected->login};
    put_item_core(session, conn, rewrite, row.name, true);
    wipe_json_strings(rewrite.data);
    // Counts the records taken out of the login, including those whose rows were written by an
    // earlier pass.
    auto n = static_cast<std::int64_t>(collected->records.size());
    log::info(kLogTarget, "vault: moved {} passkey(s) of item {} into records", n, login_id);
    return n;
}

}  // namespace

std::int64_t link_passkeys_to_logins(const VaultSession& session, sync::Connection& conn) {
    std::string scope = vault_core::device_vault_scope_id(conn);
    // Tested before the lock state, so a scope without the flag answers 0 even when the vault is
    // locked, instead of throwing.
    if (!get_vault_device_flag(conn, scope)) return 0;
    if (!session.unlocked()) throw Error(std::string(kVaultLocked));
    SecretBytes key = session.data_key->clone();
    std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
    if (!meta) throw Error(std::string(kVaultLocked));

    std::int64_t total = 0;
    for (const std::string& id : logins_holding_passkeys(conn, scope)) {
        // One login that fails is logged and left out of the total; the logins after it still get
        // their turn.
        try {
            total += move_login(session, conn, scope, meta->vault_id, key.view(), id);
        } catch (const Error& e) {
            log::warn(kLogTarget, "vault: passkeys of item {} not moved: {}", id, e.what());
        }
    }
    return total;
}

std::int64_t with_sync_db_link_passkeys(sync::SyncDb& db, const VaultSession& session) {
    return sync::with_sync_conn(db, [&](sync::Connection& conn) { return link_passkeys_to_logins(session, conn); });
}

void move_deferred_passkeys(lib::App& app) {
    auto state = app.state<VaultState>();
    auto db = app.state<sync::SyncDb>();
    if (!state || !db) return;
    // Declared at function level because the session reference below points into what it guards;
    // the lock is held until the function returns.
    std::optional<VaultState::Guard> guard;
    try {
        guard = state->try_lock();
    } catch (const Error&) {
        return;  // poisoned
    }
    if (!guard) return;  // another task holds the vault: the next cycle tries again
    const VaultSession& session = **guard;
    if (!session.unlocked()) return;

    std::int64_t staged = 0;
    try {
        staged = sync::with_sync_conn(*db, [](sync::Connection& conn) { return vault_sync::count_vault_incoming(conn); });
    } catch (const Error&) {
        return;
    }
    if (staged > 0) return;  // the staged rows are applied first

    std::int64_t moved = 0;
    try {
        moved = with_sync_db_link_passkeys(*db, session);
    } catch (const Error& e) {
        log::warn(kLogTarget, "vault: passkey move deferred: {}", e.what());
        return;
    }
    // Zero also stands for a pass that only wrote rows and left their logins waiting.
    if (moved <= 0) return;
    log::info(kLogTarget, "vault: moved {} passkey(s) into their own records", moved);
    try {
        app.emit(kVaultChangedEvent, Json{{"op", "passkeys"}});
    } catch (const std::exception&) {
        // The event is a hint for the interface; the move stands.
    }
    vault_sync::kick_vault_sync(app);
}

}  // namespace zolvet::vault
