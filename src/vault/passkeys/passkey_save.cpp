/*
 * Stores an edited login together with its passkeys, or, when the id names a passkey row, the
 * passkey rows alone. The entry point picks the path from the stored row's type. Both paths refuse
 * an unwanted shrink before writing, match the incoming entries by credential id against the rows
 * the caller passes in, and write inside a savepoint. The login path also works out which entries
 * stay inline and merges the tombstone lists before that savepoint opens. The caller must have
 * loaded the passed rows for the same item, because they are the base for both comparing and
 * deleting.
 */
#include "vault/passkeys/passkey_save.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/error.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/passkey_records.h"
#include "vault/items/item_index.h"
#include "vault/items/item_read.h"
#include "vault/items/item_rows.h"
#include "vault/items/savepoint.h"
#include "vault/passkeys/passkey_rows.h"
#include "vault/passkeys/passkey_store.h"
#include "vault/session/meta.h"
#include "vault/session/scope_key.h"

namespace zolvet::vault {
namespace {

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

// A credentialId that is a non-empty text.
std::optional<std::string> usable_credential_id(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("credentialId");
    if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// Unlike usable_credential_id this lets an empty string through. That does no harm in lookups,
// since the ids searched for come from usable_credential_id and are not empty.
std::optional<std::string> string_credential_id(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("credentialId");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Answers null alike for a non-object, a missing key and a value that is no array, so callers need
// one test. The pointer leads into `data` and holds only while `data` is left unchanged.
const Json* array_member(const Json& data, std::string_view key) {
    if (!data.is_object()) return nullptr;
    auto it = data.find(key);
    if (it == data.end() || !it->is_array()) return nullptr;
    return &*it;
}

// The first match wins. A row whose record has no text credentialId yields an empty optional,
// which equals no id, so it is passed over. The pointer leads into `rows`.
const OpenedPasskeyRow* own_row_for(const std::vector<OpenedPasskeyRow>& rows, std::string_view credential_id) {
    for (const OpenedPasskeyRow& row : rows) {
        if (string_credential_id(row.second) == credential_id) return &row;
    }
    return nullptr;
}

// Two tombstones are the same when both name one non-empty credential id,
// or when neither names one.
bool same_tombstone(const Json& a, const Json& b) {
    std::optional<std::string> ia = usable_credential_id(a);
    std::optional<std::string> ib = usable_credential_id(b);
    if (ia && ib) return *ia == *ib;
    return !ia && !ib;
}

// What both save paths need to seal rows: a clone of the session's data key, the device's scope,
// and the vault id from that scope's meta row.
struct ScopeContext {
    SecretBytes key;
    std::string scope;
    std::string vault_id;
};

// The key a row's deletion is queued and sealed under, when it is queued.
std::optional<std::span<const std::byte>> queued_under(bool queue, const ScopeContext& ctx) {
    if (!queue) return std::nullopt;
    return ctx.key.view();
}

// A locked session and a scope without a meta row fail with the same text, so neither path gets as
// far as a write without both a key and a vault id.
ScopeContext scope_context(const VaultSession& session, sync::Connection& conn) {
    if (!session.unlocked()) fail(kVaultLocked);
    ScopeContext ctx{session.data_key->clone(), vault_core::device_vault_scope_id(conn), {}};
    std::optional<VaultMetaRow> meta = load_vault_meta(conn, ctx.scope);
    if (!meta) fail(kVaultLocked);
    ctx.vault_id = std::move(meta->vault_id);
    return ctx;
}

Json save_passkey_row_item(const VaultSession& session, sync::Connection& conn, const PutItem& item, bool may_shrink,
                           const std::vector<OpenedPasskeyRow>& own_rows) {
    ScopeContext ctx = scope_context(session, conn);
    if (own_rows.empty()) fail(kItemNotFound);
    // The first row speaks for the whole set: its loginId goes into each record written below, and
    // its sync mode decides whether the writes are queued.
    std::optional<std::string> login_id = vault_core::passkey_record_login_id(own_rows.front().second);
    if (!login_id) fail(kItemNotFound);
    const Json* incoming = array_member(item.data, "passkeys");
    std::size_t incoming_count = incoming ? incoming->size() : 0;
    // Counts all incoming entries, with or without a usable id. Two own rows and one incoming
    // entry fail here unless may_shrink is set.
    if (!may_shrink && incoming_count < own_rows.size()) fail("internal_error");
    const std::string& mode = own_rows.front().first.sync_mode;
    bool queue = passkey_rows_sync_enabled(conn, ctx.scope, mode);

    Savepoint tx(conn);
    std::set<std::string> kept;
    if (incoming) {
        for (const Json& entry : *incoming) {
            std::optional<std::string> credential_id = usable_credential_id(entry);
            // There is no login data on this path to hold an entry inline, so one without a usable
            // id is skipped.
            if (!credential_id) continue;
            Json record = entry;
            record["loginId"] = *login_id;
            const OpenedPasskeyRow* own = own_row_for(own_rows, *credential_id);
            // A known passkey keeps its row id. A new one gets an id computed from the login id
            // and credential id.
            std::string row_id = own ? own->first.id : vault_core::passkey_record_item_id(*login_id, *credential_id);
            const OpenedPasskeyRow* same_id = nullptr;
            // Looks up by row id rather than credential id, so a computed id that meets an
            // existing own row is compared with that row's record before anything is written.
            for (const OpenedPasskeyRow& row : own_rows) {
                if (row.first.id == row_id) same_id = &row;
            }
            // An unchanged record is not written, which spares a needless row update and queue
            // entry.
            if (!same_id || !json_equal(same_id->second, record)) {
                write_passkey_row(conn, ctx.scope, ctx.vault_id, ctx.key.view(), mode, queue, row_id, record);
            }
            wipe_json_strings(record);
            kept.insert(std::move(row_id));
        }
    }
    // Own rows whose id was not kept are gone from the edited view. With rows A and B and only A
    // incoming, B is tombstoned.
    for (const OpenedPasskeyRow& row : own_rows) {
        if (!kept.contains(row.first.id)) tombstone_item_row(conn, ctx.scope, row.first.id, now_ms_clamped(), queued_under(queue, ctx));
    }
    tx.commit();
    return envelope_to_json(own_rows.front().first);
}

// Sorts the incoming passkeys into inline entries, changed rows and new rows, then writes
// everything in one savepoint. `stored` stays empty for a new login, and then the shrink check and
// the tombstones start from nothing.
Json save_login(const VaultSession& session, sync::Connection& conn, const PutItem& item, std::string_view name,
                bool may_shrink, const std::vector<OpenedPasskeyRow>& own_rows) {
    ScopeContext ctx = scope_context(session, conn);
    bool server_keeps_records = get_vault_device_flag(conn, ctx.scope);

    std::optional<std::pair<VaultItemRow, Json>> stored;
    std::set<std::string> stored_inline_ids;
    std::size_t stored_count = 0;
    if (item.id) {
        stored = open_item_row(conn, ctx.scope, ctx.vault_id, ctx.key.view(), *item.id);
        if (const Json* inline_entries = array_member(stored->second, "passkeys")) {
            stored_inline_ids = passkey_credential_ids(*inline_entries, false);
        }
        // The shrink check must count what the user was shown, so the stored side is merged with
        // the rows first. The merged copy serves only for its size and is wiped at once.
        Json merged = passkey_payload_for_item(*item.id, stored->second, own_rows);
        if (const Json* all = array_member(merged, "passkeys")) stored_count = all->size();
        wipe_json_strings(merged);
    }

    const Json* incoming = array_member(item.data, "passkeys");
    std::size_t incoming_count = incoming ? incoming->size() : 0;
    // For example, three merged passkeys stored and two incoming fail here unless may_shrink is
    // set. A new login has a stored count of 0 and passes.
    if (!may_shrink && incoming_count < stored_count) fail("internal_error");

    Json kept_inline = Json::array();
    std::vector<std::pair<std::string, Json>> row_writes;
    std::set<std::string> matched;
    std::vector<std::pair<std::string, Json>> new_passkeys;  // (credential id, entry)
    if (incoming) {
        for (const Json& entry : *incoming) {
            std::optional<std::string> credential_id = usable_credential_id(entry);
            if (!credential_id) {
                // Without a usable id the entry can be neither matched nor given a row, so it
                // stays in the login instead of being lost.
                kept_inline.push_back(entry);
                continue;
            }
            // A row of its own takes precedence over an inline copy: the entry is not added to
            // kept_inline, even if the stored login still holds it.
            if (const OpenedPasskeyRow* own = own_row_for(own_rows, *credential_id)) {
                matched.insert(*credential_id);
                Json candidate = entry;
                auto recorded = own->second.find("loginId");
                // The loginId comes from the stored record, so the comparison below is not thrown
                // off by an edited view that lacks it.
                candidate["loginId"] = recorded != own->second.end() ? *recorded : Json(nullptr);
                if (!json_equal(candidate, own->second)) row_writes.emplace_back(own->first.id, std::move(candidate));
            } else if (!server_keeps_records || stored_inline_ids.contains(*credential_id)) {
                kept_inline.push_back(entry);
            } else {
                // The row id depends on the login id, which a new login does not have until it is
                // stored, so the entry waits here.
                new_passkeys.emplace_back(*credential_id, entry);
            }
        }
    }
    std::vector<std::string> rows_to_tombstone;
    for (const OpenedPasskeyRow& row : own_rows) {
        std::optional<std::string> credential_id = string_credential_id(row.second);
        // A row without a text credentialId can never be matched, so it is tombstoned as well.
        if (!credential_id || !matched.contains(*credential_id)) rows_to_tombstone.push_back(row.first.id);
    }

    // Must come before the copy is indexed by key. The steps above tolerate a non-object, since
    // array_member answers null for it.
    if (!item.data.is_object()) fail("data must be a JSON object");
    Json new_data = item.data;
    new_data["passkeys"] = std::move(kept_inline);

    // Starts from the stored tombstones, so a save that leaves some out cannot drop them. Stored
    // [A] and given [A, B] become [A, B].
    Json tombstones = Json::array();
    if (stored) {
        if (const Json* earlier = array_member(stored->second, "passkeysDeleted")) tombstones = *earlier;
    }
    if (const Json* given = array_member(item.data, "passkeysDeleted")) {
        for (const Json& entry : *given) {
            bool held = false;
            for (const Json& t : tombstones) held = held || same_tombstone(t, entry);
            if (!held) tombstones.push_back(entry);
        }
    }
    // A passkey that was inline and now lives in a row leaves the login's list, and its tombstone
    // says it was moved rather than deleted. The `held` test keeps one already listed from being
    // added again.
    for (const std::string& credential_id : stored_inline_ids) {
        if (!matched.contains(credential_id)) continue;
        bool held = false;
        for (const Json& t : tombstones) held = held || string_credential_id(t) == credential_id;
        if (held) continue;
        Json moved = Json::object();
        moved["credentialId"] = credential_id;
        moved["deletedAt"] = now_utc_text();
        moved["moved"] = true;
        tombstones.push_back(std::move(moved));
    }
    // The key is added only when there is something to list or the caller sent it, so a login
    // without tombstones does not count as changed for an empty array.
    if (!tombstones.empty() || new_data.contains("passkeysDeleted")) new_data["passkeysDeleted"] = std::move(tombstones);

    bool changed = !stored || !json_equal(stored->second, new_data);
    std::string mode = stored ? stored->first.sync_mode : item.sync.value_or("inherit");

    // Unlike a save that commits the rows first and the login after, a
    // failure anywhere here leaves neither: a passkey delete the user saw
    // fail must not reach other devices through its queued row tombstone.
    Savepoint tx(conn);
    Json envelope;
    std::string login_id;
    if (item.id) {
        login_id = *item.id;
    } else {
        // The login is created first because the new row ids need its id. It carries new_data, so
        // passkeys bound for rows are not stored inline too.
        PutItem create = item;
        create.data = new_data;
        envelope = put_item_core(session, conn, create, name, true);
        wipe_json_strings(create.data);
        auto id = envelope.find("id");
        if (id == envelope.end() || !id->is_string()) fail("internal_error");
        login_id = id->get<std::string>();
    }
    for (auto& [credential_id, entry] : new_passkeys) {
        // From here the login id is known in both cases, so the waiting entries can be bound to it
        // and join the other row writes.
        entry["loginId"] = login_id;
        row_writes.emplace_back(vault_core::passkey_record_item_id(login_id, credential_id), std::move(entry));
    }
    bool queue = passkey_rows_sync_enabled(conn, ctx.scope, mode);
    for (const auto& [row_id, record] : row_writes) {
        write_passkey_row(conn, ctx.scope, ctx.vault_id, ctx.key.view(), mode, queue, row_id, record);
    }
    for (const std::string& row_id : rows_to_tombstone) {
        tombstone_item_row(conn, ctx.scope, row_id, now_ms_clamped(), queued_under(queue, ctx));
    }
    if (item.id) {
        if (changed) {
            PutItem store = item;
            store.data = new_data;
            envelope = put_item_core(session, conn, store, name, true);
            wipe_json_strings(store.data);
        } else {
            // With unchanged data the login is not rewritten, and its envelope is built from the
            // row as it stands now.
            std::optional<VaultItemRow> row = load_vault_item_row(conn, ctx.scope, login_id);
            if (!row) fail(kItemNotFound);
            envelope = envelope_to_json(*row);
        }
    }
    tx.commit();

    for (auto& [row_id, record] : row_writes) wipe_json_strings(record);
    wipe_json_strings(new_data);
    if (stored) wipe_json_strings(stored->second);
    return envelope;
}

}  // namespace

// Only the stored type chooses the path. An item without an id, or whose id finds no row, goes to
// the login path.
Json save_item_passkeys(const VaultSession& session, sync::Connection& conn, const PutItem& item,
                        std::string_view name, bool may_shrink, const std::vector<OpenedPasskeyRow>& own_rows) {
    if (item.id) {
        std::string scope = vault_core::device_vault_scope_id(conn);
        std::optional<VaultItemRow> row = load_vault_item_row(conn, scope, *item.id);
        if (row && row->item_type == "passkey") return save_passkey_row_item(session, conn, item, may_shrink, own_rows);
    }
    return save_login(session, conn, item, name, may_shrink, own_rows);
}

}  // namespace zolvet::vault
