/*
 * Keeps extension secrets as encrypted vault items, found by a name derived from digests of
 * account, extension and key. The commands work in phases that hold the vault session and then the
 * database; calls to the old keychain happen between phases, when neither is held by them. A get
 * that finds no record moves the old entry in, or stores a null value when there is none. That
 * null record tells later reads that the key is settled, so the old keychain is not asked again,
 * and delete relies on it by writing null instead of removing the record.
 */
#include "vault/services/secure_storage.h"

#include <openssl/sha.h>

#include <array>

#include "core/error.h"
#include "core/hex.h"
#include "core/log.h"
#include "sync/db/sqlite.h"
#include "sync/db/sync_db.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/wire.h"
#include "vault/items/item_rows.h"
#include "vault/items/item_write.h"
#include "vault/items/snapshot.h"
#include "vault/session/meta.h"

namespace zolvet::vault {
namespace {

constexpr const char* kTarget = "zolvet::vault::secure_storage";
constexpr std::string_view kCustom = "custom";

struct Context {
    std::string scope;
    std::string vault_id;
    SecretBytes key;  // a copy; wiped when the phase ends
};

// A stored value lives in SecretText from the record to the answer: a short
// std::string keeps its bytes inside the object (on a pool thread's stack),
// where no wipe of freed memory ever reaches them.
struct Found {
    std::string id;
    std::optional<SecretText> value;
};

SecretText secret_text(std::string_view text) { return SecretText(text.begin(), text.end()); }

// A JSON string made in place: its text is copied once, into the value's own
// heap block, never through a temporary std::string.
Json json_text(std::string_view text) {
    Json out = Json::string_t();
    out.get_ref<Json::string_t&>().assign(text.data(), text.size());
    return out;
}

// Tells the refusals apart: a missing meta row or, while locked, a missing key block asks for
// set-up, and otherwise the session is merely locked. The key is cloned, so the context does not
// depend on the session keeping its own.
Context secure_storage_context(const VaultSession& session, sync::Connection& conn) {
    std::string scope = vault_core::device_vault_scope_id(conn);
    std::optional<VaultMetaRow> meta = load_vault_meta(conn, scope);
    if (session.unlocked()) {
        if (!meta) throw Error("vault_needs_bootstrap");
        return Context{scope, meta->vault_id, session.data_key->clone()};
    }
    if (!meta || !meta->kdf) throw Error("vault_needs_bootstrap");
    throw Error(std::string(kVaultLocked));
}

bool member_equals(const Json& data, const char* key, std::string_view expected) {
    auto it = data.find(key);
    return it != data.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Returns nothing when no record matches, but a Found without a value when the record holds null;
// the callers depend on the difference.
std::optional<Found> secure_storage_read(sync::Connection& conn, const Context& ctx, const SecretRef& ref) {
    std::vector<std::string> ids;
    {
        // The ids are collected first and the statement is closed before the rows are loaded.
        // Newest come first: should several records match, the latest readable one wins.
        sync::Statement st = conn.prepare(
            "SELECT id FROM vault_items WHERE workspace_id = ?1 AND name = ?2 AND item_type = ?3 AND deleted = 0 "
            "ORDER BY updated_at DESC");
        st.bind(1, ctx.scope).bind(2, secret_item_name(ref)).bind(3, kCustom);
        while (st.step()) ids.push_back(st.column_text(0));
    }
    for (const std::string& id : ids) {
        std::optional<VaultItemRow> row = load_vault_item_row(conn, ctx.scope, id);
        if (!row || !row->nonce || !row->data) continue;
        Json data;
        // Other records' values too: none stays behind in freed blocks.
        struct Wipe {
            Json& data;
            // Declared after `data`, so it is destroyed first and still has the strings to wipe,
            // on continue and return alike.
            ~Wipe() { wipe_json_strings(data); }
        } wipe{data};
        try {
            data = vault_core::vault_decrypt(ctx.key.view(), vault_core::item_aad(ctx.vault_id, id), *row->nonce,
                                             *row->data);
        } catch (const std::exception& e) {
            // One unreadable record is passed over, so it neither fails the whole read nor hides
            // an older match.
            log::warn(kTarget, "secure_storage: skipping an unreadable record: {}", e.what());
            continue;
        }
        // The name carries only a shortened digest, so the decrypted fields decide whether this is
        // the record asked for.
        if (!data.is_object() || !member_equals(data, "account", ref.account) ||
            !member_equals(data, "extension", ref.extension) || !member_equals(data, "key", ref.key)) {
            continue;
        }
        Found found{id, std::nullopt};
        auto value = data.find("value");
        if (value != data.end() && value->is_string()) found.value = secret_text(value->get_ref<const std::string&>());
        return found;
    }
    return std::nullopt;
}

void secure_storage_put(const VaultSession& session, sync::Connection& conn, const SecretRef& ref,
                        std::optional<std::string_view> value) {
    Context ctx = secure_storage_context(session, conn);
    std::optional<Found> found = secure_storage_read(conn, ctx, ref);
    std::optional<std::string> id;
    if (found) {
        // Passing the id on directs the write at the existing record; the cap below concerns new
        // records only.
        id = found->id;
    } else {
        std::string prefix = secret_group_prefix(ref);
        // The prefix is compared with substr because LIKE would read its underscores as wildcards.
        // Records holding null count too: with 256 in the group a new key is refused, while an
        // existing one can still be written.
        auto count = conn.query_one<std::int64_t>(
            "SELECT COUNT(*) FROM vault_items WHERE workspace_id = ?1 AND item_type = ?2 AND deleted = 0 "
            "AND substr(name, 1, length(?3)) = ?3",
            ctx.scope, kCustom, prefix);
        if (count >= static_cast<std::int64_t>(kSecureStorageCap)) throw Error("secure_storage_full");
    }
    Json data = Json::object();
    data["account"] = ref.account;
    data["extension"] = ref.extension;
    data["key"] = ref.key;
    data["value"] = value ? json_text(*value) : Json(nullptr);
    put_internal_item(session, conn, id, std::string(kCustom), secret_item_name(ref), std::move(data), "off");
    refresh_vault_snapshot_logged(conn, ctx.scope);
}

// One database phase: the session first, then the database bound to the
// request's account, so a switch mid-call writes nothing into another account.
template <class F>
auto phase(VaultState& state, sync::SyncDb& db, const SecretRef& ref, bool note_activity, F&& fn) {
    return with_vault_state(state, [&](VaultSession& session) {
        if (note_activity) session.note_activity();
        return sync::with_sync_conn_for_target(db, ref.account,
                                               [&](sync::Connection& conn) { return fn(session, conn); });
    });
}

std::string legacy_user(const SecretRef& ref) { return ref.account + ":" + ref.extension + ":" + ref.key; }

class NoLegacyKeychain final : public LegacyKeychain {
public:
    Read read_old_entry(std::string_view, std::string_view) override { return {}; }
    std::optional<std::string> delete_old_entry(std::string_view, std::string_view) override { return std::nullopt; }
};

Json value_json(const std::optional<SecretText>& value) { return value ? json_text(as_view(*value)) : Json(nullptr); }

}  // namespace

// The zero byte after each part keeps the boundaries apart: (ab, c) and (a, bc) hash different
// messages. n is capped at the 32 digest bytes, and n = 4 gives 8 hex digits.
std::string secret_digest_hex(std::string_view label, const std::vector<std::string_view>& parts, std::size_t n) {
    std::string message(label);
    message.push_back('\0');
    for (std::string_view part : parts) {
        message.append(part);
        message.push_back('\0');
    }
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data());
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), std::min(n, digest.size())));
}

std::string secret_group_prefix(const SecretRef& ref) {
    return "__secret_" + secret_digest_hex("zolvet-secret-group-v1", {ref.account, ref.extension}, 4) + "_";
}

// The key enters only the second digest, so the keys of one group share their prefix. Reads look
// records up by this name, so changing a label or the order of the parts would leave stored
// records unfound.
std::string secret_item_name(const SecretRef& ref) {
    return secret_group_prefix(ref) + secret_digest_hex("zolvet-secret-v1", {ref.account, ref.extension, ref.key}, 16);
}

LegacyKeychain& platform_legacy_keychain() {
    static NoLegacyKeychain keychain;
    return keychain;
}

SecretRef secret_ref_for(sync::SyncDb& db, std::string extension, std::string key) {
    std::string account = sync::current_sync_account(db).value_or("_local");
    return SecretRef{std::move(account), std::move(extension), std::move(key)};
}

Json run_secure_storage_set(VaultState& state, sync::SyncDb& db, const SecretRef& ref, std::string_view value) {
    phase(state, db, ref, true, [&](VaultSession& session, sync::Connection& conn) {
        secure_storage_put(session, conn, ref, value);
        return 0;
    });
    return Json(nullptr);
}

Json run_secure_storage_get(VaultState& state, sync::SyncDb& db, const SecretRef& ref, LegacyKeychain& keychain) {
    std::optional<Found> found = phase(state, db, ref, false, [&](VaultSession& session, sync::Connection& conn) {
        Context ctx = secure_storage_context(session, conn);
        return secure_storage_read(conn, ctx, ref);
    });
    // A record holding null answers null here and never reaches the old keychain.
    if (found) return value_json(found->value);

    std::string user = legacy_user(ref);
    LegacyKeychain::Read old = keychain.read_old_entry(kLegacyService, user);
    if (old.error) {
        log::warn(kTarget, "secure_storage: old keychain entry unreadable, not retried: {}", *old.error);
        // A read error is treated as no value: null is stored below, and the old entry is not
        // deleted.
        old.value.reset();
    }
    std::optional<SecretText> result = phase(
        state, db, ref, false, [&](VaultSession& session, sync::Connection& conn) -> std::optional<SecretText> {
            Context ctx = secure_storage_context(session, conn);
            // The first phase has let go of the database, so another call may have stored a value
            // since; that one wins over the old entry.
            if (std::optional<Found> now = secure_storage_read(conn, ctx, ref)) return std::move(now->value);
            std::optional<std::string_view> moved;
            if (old.value) moved = *old.value;
            secure_storage_put(session, conn, ref, moved);
            if (!old.value) return std::nullopt;
            return secret_text(*old.value);
        });
    // Reached only after the phase has returned, so a failure to store leaves the old entry in
    // place. A failed delete is only logged, because the vault record already answers later reads.
    if (old.value) {
        if (auto error = keychain.delete_old_entry(kLegacyService, user)) {
            log::warn(kTarget, "secure_storage: could not delete the old keychain entry: {}", *error);
        }
    }
    return value_json(result);
}

Json run_secure_storage_delete(VaultState& state, sync::SyncDb& db, const SecretRef& ref, LegacyKeychain& keychain) {
    bool cleared = phase(state, db, ref, true, [&](VaultSession& session, sync::Connection& conn) {
        // Throws while the vault is locked, before the old keychain is touched.
        Context ctx = secure_storage_context(session, conn);
        if (!secure_storage_read(conn, ctx, ref)) return false;
        secure_storage_put(session, conn, ref, std::nullopt);
        return true;
    });
    if (cleared) return Json(nullptr);
    if (auto error = keychain.delete_old_entry(kLegacyService, legacy_user(ref))) {
        log::warn(kTarget, "secure_storage: could not delete the old keychain entry: {}", *error);
    }
    // Runs even when the keychain delete failed: the null record keeps a later get from moving the
    // leftover entry in.
    phase(state, db, ref, false, [&](VaultSession& session, sync::Connection& conn) {
        secure_storage_put(session, conn, ref, std::nullopt);
        return 0;
    });
    return Json(nullptr);
}

}  // namespace zolvet::vault
