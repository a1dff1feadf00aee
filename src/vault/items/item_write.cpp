/*
 * Validates an item, seals its data and writes it as a new row or as the next version of a stored
 * one. put_item_blocking takes the session lock and put_item_in_scope the database; there
 * reconcile_item_passkeys settles the passkey members against the stored body before put_item_core
 * checks limits, seals and writes. check_put_item is a separate step for the caller to run
 * beforehand, as the write functions here do not call it. Internal items enter through
 * put_internal_item, which applies its own name rule and goes straight to put_item_core. The
 * decoder at the end turns a JSON argument into the PutItem.
 */
#include "vault/items/item_write.h"

#include <array>

#include <fmt/format.h>

#include "core/error.h"
#include "core/uuid.h"
#include "core/white_space.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/unicode.h"
#include "vault/crypto/wire.h"
#include "vault/items/item_index.h"
#include "vault/items/item_read.h"
#include "vault/items/item_rows.h"
#include "vault/items/savepoint.h"
#include "vault/items/snapshot.h"
#include "vault/items/sync_mode.h"
#include "vault/passkeys/passkey_parse.h"
#include "vault/passkeys/passkey_rows.h"
#include "vault/session/meta.h"
#include "vault/session/scope_key.h"

namespace zolvet::vault {
namespace {

// "passkey" is not in the list, so a put of that type is refused as unknown.
constexpr std::array<std::string_view, 6> kItemTypes = {"sftp", "note", "custom", "password", "authHeader",
                                                        "dbConnection"};
constexpr std::string_view kDataNotObject = "data must be a JSON object";

bool known_type(std::string_view type) {
    for (std::string_view t : kItemTypes) {
        if (t == type) return true;
    }
    return false;
}

bool known_sync(std::string_view sync) { return sync == "on" || sync == "off" || sync == "inherit"; }

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

std::string browser_refusal() { return std::string(kBrowserItemName) + " is not writable via vault_put_item"; }

// passkeyCount of an index when it is a non-negative integer, else 0.
std::int64_t passkey_count(const Json& index) {
    if (!index.is_object()) return 0;
    auto it = index.find("passkeyCount");
    if (it == index.end()) return 0;
    // A non-negative count may be held as an unsigned or a signed number, so both forms are
    // accepted; -1, 2.5 and "3" all give 0.
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
    return 0;
}

}  // namespace

void check_put_item(PutItem& item) {
    if (!known_type(item.type)) throw Error("unknown item type: " + item.type);
    std::string trimmed(trim_white_space(item.name));
    // Counted in code points after trimming: 200 two-byte letters pass although they take 400
    // bytes, and a name of blanks has length 0 and is refused.
    std::size_t length = vault_core::count_code_points(trimmed);
    if (length < 1 || length > 200) fail("name must be 1-200 characters");
    // The trimmed name replaces the given one before the reserved name is tested, so blanks around
    // "__browser__" do not get it past the check.
    item.name = std::move(trimmed);
    if (item.name == kBrowserItemName) throw Error(browser_refusal());
    if (!item.data.is_object()) fail(kDataNotObject);
    if (item.sync && !known_sync(*item.sync)) throw Error("invalid sync value: " + *item.sync);
}

Json put_item_blocking(VaultState& state, sync::SyncDb& db, PutItem item) {
    return with_vault_state(state, [&](VaultSession& session) {
        // Noted before the write, so a put that is then refused counts as activity too.
        session.note_activity();
        return put_item_in_scope(db, std::move(item), session);
    });
}

Json put_item_in_scope(sync::SyncDb& db, PutItem item, const VaultSession& session) {
    return sync::with_sync_conn(db, [&](sync::Connection& conn) {
        std::string scope = vault_core::device_vault_scope_id(conn);
        std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
        if (!meta || !session.unlocked()) fail(kVaultLocked);
        SecretBytes key = session.data_key->clone();
        if (item.id && load_item_row_for_passkeys(conn, scope, *item.id)) fail(kItemNotFound);
        // Must come before put_item_core: it copies stored passkey members into data that omits
        // them. Otherwise an edit that leaves them out would reach the count check there with
        // fewer passkeys than stored.
        reconcile_item_passkeys(conn, scope, meta->vault_id, key.view(), item);

        // The item, its outbox entry and its passkey rows' new mode commit
        // together: a login kept on this device never leaves its passkeys syncing.
        Savepoint tx(conn);
        Json envelope = put_item_core(session, conn, item, item.name, false);
        const Json& id = envelope["id"];
        if (item.sync && id.is_string()) {
            apply_passkey_sync_mode(conn, scope, meta->vault_id, key.view(), id.get_ref<const std::string&>(),
                                    *item.sync);
        }
        tx.commit();
        // Follows the commit, so the snapshot is refreshed from rows that are already kept.
        refresh_vault_snapshot_logged(conn, scope);
        return envelope;
    });
}

// The row gets `name`; item.name is not read here, nor are the type and sync value validated, so
// callers do that first. `passkeys_may_shrink` lifts the check that an edit keeps at least as many
// passkeys as the stored index counts.
Json put_item_core(const VaultSession& session, sync::Connection& conn, const PutItem& item, std::string_view name,
                   bool passkeys_may_shrink) {
    if (!session.unlocked()) fail(kVaultLocked);
    SecretBytes key = session.data_key->clone();
    std::string scope = vault_core::device_vault_scope_id(conn);
    std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
    if (!meta) fail(kVaultLocked);

    std::optional<VaultItemRow> stored;
    std::int64_t stored_count = 0;
    if (item.id) {
        stored = load_vault_item_row(conn, scope, *item.id);
        if (!stored || stored->deleted) fail(kItemNotFound);
        stored_count = passkey_count(parse_index_text(stored->idx));
    }
    Json index = build_search_text(item.type, item.data);
    // With 2 passkeys stored, data that yields 1 is refused. A new item compares against 0 and
    // passes.
    if (!passkeys_may_shrink && passkey_count(index) < stored_count) fail("internal_error");
    // Measured in a wiped buffer: the text holds the item's secrets.
    if (to_compact_wiped(item.data).size() > kMaxItemDataBytes) fail("item_too_large");
    // The limits apply to new rows alone, so items in a full vault can still be edited. The first
    // count leaves out tombstones and passkey rows; the second takes in every row of the scope, so
    // deleting and creating items in turn also meets a bound. At one below a limit the put still
    // succeeds and reaches it.
    if (!stored) {
        std::int64_t live = conn.query_one<std::int64_t>(
            "SELECT COUNT(*) FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 AND item_type != 'passkey'",
            scope);
        if (live >= kMaxLiveItems) fail("vault_full");
        std::int64_t all = conn.query_one<std::int64_t>("SELECT COUNT(*) FROM vault_items WHERE workspace_id = ?1",
                                                        scope);
        if (all >= kMaxScopeRows) fail("vault_full");
    }

    // Settled before sealing, because the id is part of the body's associated data.
    std::string id = stored ? stored->id : new_uuid_v4();
    vault_core::SealedEnvelope sealed =
        vault_core::seal_vault_json(key.view(), vault_core::item_aad(meta->vault_id, id), item.data);

    VaultItemRow row;
    if (stored) {
        // Starting from the loaded row carries over created_at and server_seq, which the upsert
        // would otherwise overwrite. Version 7 becomes 8, and an omitted sync or favorite keeps
        // its stored value.
        row = std::move(*stored);
        row.version += 1;
        if (item.sync) row.sync_mode = *item.sync;
        if (item.favorite) row.favorite = *item.favorite;
    } else {
        row.id = id;
        row.workspace_id = scope;
        row.vault_id = meta->vault_id;
        row.favorite = item.favorite.value_or(false);
        // "inherit" leaves the choice to the vault's sync_default, which is looked up below at
        // each write.
        row.sync_mode = item.sync.value_or("inherit");
        row.created_at = now_utc_text();
        row.version = 1;
        row.deleted = false;
    }
    row.item_type = item.type;
    row.name = std::string(name);
    row.idx = to_compact(index);
    row.nonce = std::move(sealed.nonce);
    row.data = std::move(sealed.ciphertext);
    row.updated_at = now_ms_clamped();

    Json envelope = envelope_to_json(row);
    // An entry is queued only if the resolved mode is on and the meta row has a kdf. Otherwise
    // queue_key stays empty and the row is written with no outbox entry.
    bool queue = sync_is_on(row.sync_mode, meta->sync_default) && meta->kdf.has_value();
    // Nested inside the savepoint of put_item_in_scope; for callers that hold none, such as one
    // using put_internal_item directly, it keeps the row and its outbox entry together.
    Savepoint tx(conn);
    std::optional<std::span<const std::byte>> queue_key;
    if (queue) queue_key = key.view();
    upsert_vault_item_row(conn, row, queue_key);
    tx.commit();
    return envelope;
}

void reconcile_item_passkeys(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                             std::span<const std::byte> key, PutItem& item) {
    if (item.data.is_object()) {
        auto it = item.data.find("passkeys");
        // Called for its checks alone, as the result is dropped. It runs before the row is loaded,
        // so malformed records are reported ahead of a missing item.
        if (it != item.data.end()) parse_passkey_records(*it);
    }
    // Stays an empty object for a new item, which therefore has no stored passkeys to match.
    Json stored = Json::object();
    if (item.id) {
        std::optional<VaultItemRow> row = load_vault_item_row(conn, scope, *item.id);
        if (!row || row->deleted || !row->nonce || !row->data) fail(kItemNotFound);
        stored = vault_core::vault_decrypt(key, vault_core::item_aad(vault_id, row->id), *row->nonce, *row->data);
    }
    if (!item.data.is_object()) fail(kDataNotObject);
    for (std::string_view member : {std::string_view("passkeys"), std::string_view("passkeysDeleted")}) {
        const Json* kept = nullptr;
        if (stored.is_object()) {
            auto it = stored.find(member);
            if (it != stored.end()) kept = &*it;
        }
        auto incoming = item.data.find(member);
        if (incoming != item.data.end()) {
            // Incoming members may only repeat what is stored, and an absent stored member
            // compares as an empty array. A new item may thus send "passkeys": [] but not a
            // record.
            if (!json_equal(*incoming, kept ? *kept : Json::array())) fail("passkeys_not_writable");
        } else if (kept) {
            item.data[std::string(member)] = *kept;
        }
    }
}

Json put_internal_item(const VaultSession& session, sync::Connection& conn, std::optional<std::string> id,
                       std::string type, std::string name, Json data, std::string sync) {
    // Names here need the "__" prefix and are not trimmed or measured, as check_put_item is not
    // part of this path.
    if (name.size() < 2 || name.compare(0, 2, "__") != 0) fail("internal items are named __\u2026");
    if (name == kBrowserItemName) throw Error(browser_refusal());
    if (!known_type(type) || !known_sync(sync) || !data.is_object()) fail("invalid internal item");
    // `name` is copied, not moved, because the call below passes it again as the row's name. The
    // empty favorite gives false on a new item and keeps the stored value on an edit.
    PutItem item{std::move(id), std::move(type), name, std::move(sync), std::nullopt, std::move(data)};
    return put_item_core(session, conn, item, name, false);
}

}  // namespace zolvet::vault

namespace zolvet::lib {

// Takes either an array of exactly six values, read by position in the order below, or a record
// read by member name. `data` is copied as it comes; that it is an object is checked later by
// check_put_item.
vault::PutItem ArgDecoder<vault::PutItem>::decode(const Json& v) {
    constexpr std::string_view kRecord = "struct PutItem";
    vault::PutItem out;
    if (v.is_array()) {
        if (v.size() != 6) {
            throw DecodeFailure(fmt::format("invalid length {}, expected {} with 6 elements", v.size(), kRecord));
        }
        out.id = ArgDecoder<std::optional<std::string>>::decode(v[0]);
        out.type = ArgDecoder<std::string>::decode(v[1]);
        out.name = ArgDecoder<std::string>::decode(v[2]);
        out.sync = ArgDecoder<std::optional<std::string>>::decode(v[3]);
        out.favorite = ArgDecoder<std::optional<bool>>::decode(v[4]);
        out.data = v[5];
        return out;
    }
    RecordReader r(v, kRecord);
    out.id = r.required<std::optional<std::string>>("id");
    out.type = r.required<std::string>("type");
    out.name = r.required<std::string>("name");
    out.sync = r.required<std::optional<std::string>>("sync");
    out.favorite = r.required<std::optional<bool>>("favorite");
    out.data = r.required<Json>("data");
    return out;
}

}  // namespace zolvet::lib
