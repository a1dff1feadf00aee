/*
 * Changes the passkey list held in the JSON data of one login. An edit builds an EditContext,
 * changes loaded.data in place and hands the whole view to save_view, so a throw before that call
 * leaves the stored login as it was. Control comes down from the task functions through the
 * with_sync_db runners to the edits, and an exception on the way skips the snapshot refresh and
 * the notice that would follow. Deletes and imports meet in passkeysDeleted: an id that a delete
 * records there is refused by later imports for as long as its tombstone stays.
 */
#include "vault/passkeys/passkey_edits.h"

#include <optional>
#include <set>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "core/white_space.h"
#include "vault/crypto/device_scope.h"
#include "vault/crypto/unicode.h"
#include "vault/crypto/wire.h"
#include "vault/items/change_notify.h"
#include "vault/items/item_write.h"
#include "vault/items/snapshot.h"
#include "vault/passkeys/passkey_parse.h"
#include "vault/passkeys/passkey_save.h"
#include "vault/passkeys/passkey_store.h"
#include "vault/session/meta.h"

namespace zolvet::vault {
namespace {

constexpr std::string_view kLogTarget = "zolvet::vault";

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }

// The division drops the milliseconds, so 1500 gives the text of second 1. A rename keeps the full
// value beside the text in updatedAtMs.
std::string utc_text_of_ms(std::int64_t now_ms) { return vault_core::utc_from_unix_secs(now_ms / 1000); }

// The common start: the key, the scope's meta row, the login's merged view.
struct EditContext {
    SecretBytes key;
    std::string scope;
    LoadedItem loaded;

    // The edits own the context through a unique_ptr, so this runs on a normal return and on a
    // throw alike. The merged view and the per-row records are separate JSON values, so each needs
    // its own wipe.
    ~EditContext() {
        wipe_json_strings(loaded.data);
        for (auto& [row, record] : loaded.own_rows) wipe_json_strings(record);
    }
};

// Loads in a fixed order: the scope id finds the meta row, and the meta row gives the vault id
// that the load needs. The context lives on the heap, so a single object is handed to the edit and
// its strings are wiped once, at the end.
std::unique_ptr<EditContext> start_edit(const VaultSession& session, sync::Connection& conn,
                                        std::string_view item_id) {
    // Must come before the next lines, because data_key is dereferenced there.
    if (!session.unlocked()) fail(kVaultLocked);
    auto ctx = std::make_unique<EditContext>();
    ctx->key = session.data_key->clone();
    ctx->scope = vault_core::device_vault_scope_id(conn);
    std::optional<VaultMetaRow> meta = load_vault_meta(conn, ctx->scope);
    // A scope without a meta row is reported with the same text as a locked vault, so callers
    // cannot tell the two apart.
    if (!meta) fail(kVaultLocked);
    ctx->loaded = load_item_passkeys(conn, ctx->scope, meta->vault_id, ctx->key.view(), item_id);
    return ctx;
}

// The first "passkeys" element whose credentialId is the text `id`.
Json* find_passkey(Json& data, std::string_view id) {
    // Data of an unexpected shape counts as "no such passkey" here rather than as an error; the
    // edits turn the null into kPasskeyNotFound.
    if (!data.is_object()) return nullptr;
    auto passkeys = data.find("passkeys");
    if (passkeys == data.end() || !passkeys->is_array()) return nullptr;
    for (Json& entry : *passkeys) {
        if (!entry.is_object()) continue;
        auto cid = entry.find("credentialId");
        // The match is on the exact stored text, with no decoding or case folding. The pointer
        // refers into the caller's array and is good only until that array is changed.
        if (cid != entry.end() && cid->is_string() && cid->get_ref<const std::string&>() == id) return &entry;
    }
    return nullptr;
}

// Writes the edited view back under the name the login already has, so a passkey edit does not
// rename the login. Only the delete passes true for may_shrink; a rename or an import must not end
// with fewer passkeys than it loaded.
void save_view(const VaultSession& session, sync::Connection& conn, std::string_view item_id, EditContext& ctx,
               bool may_shrink) {
    const std::string& name = ctx.loaded.row.name;
    // The item receives its own copy of the data, which the context's destructor does not reach,
    // hence the separate wipe after the save.
    PutItem item{std::string(item_id), "password", name, std::nullopt, std::nullopt, ctx.loaded.data};
    save_item_passkeys(session, conn, item, name, may_shrink, ctx.loaded.own_rows);
    wipe_json_strings(item.data);
}

// Gives an empty set when the member is missing or is not an array. The import relies on this for
// logins that have no passkeys or no tombstones yet.
std::set<std::string> ids_of(const Json& data, std::string_view key) {
    if (!data.is_object()) return {};
    auto it = data.find(key);
    if (it == data.end() || !it->is_array()) return {};
    return passkey_credential_ids(*it, true);
}

}  // namespace

void add_passkey_tombstone(Json& data, std::string_view credential_id, std::string_view deleted_at) {
    if (!data.is_object()) fail("stored item data is not an object");
    // Creates the list on first use. A member that exists with another type is left alone and
    // refused below, not overwritten.
    if (!data.contains("passkeysDeleted")) data["passkeysDeleted"] = Json::array();
    Json& tombstones = data["passkeysDeleted"];
    if (!tombstones.is_array()) fail("stored passkeysDeleted is not an array");
    for (const Json& t : tombstones) {
        if (!t.is_object()) continue;
        auto cid = t.find("credentialId");
        // An existing tombstone keeps its first deletedAt, so deleting the same id again does not
        // move the date.
        if (cid != t.end() && cid->is_string() && cid->get_ref<const std::string&>() == credential_id) return;
    }
    Json tombstone = Json::object();
    tombstone["credentialId"] = std::string(credential_id);
    tombstone["deletedAt"] = std::string(deleted_at);
    tombstones.push_back(std::move(tombstone));
}

// Removes the first record with this id and leaves a tombstone in the same save, so the login is
// not stored with one change and without the other.
void delete_item_passkey(const VaultSession& session, sync::Connection& conn, std::string_view item_id,
                         std::string_view credential_id, std::int64_t now_ms) {
    auto ctx = start_edit(session, conn, item_id);
    Json& data = ctx->loaded.data;
    Json* found = find_passkey(data, credential_id);
    if (!found) fail(kPasskeyNotFound);
    Json& passkeys = data["passkeys"];
    for (std::size_t i = 0; i < passkeys.size(); ++i) {
        // erase takes an index while find_passkey gives a pointer, so the element is found again
        // by its address.
        if (&passkeys[i] == found) {
            // Has to precede the erase, which frees the strings without clearing them. After the
            // erase `found` must not be used.
            wipe_json_strings(passkeys[i]);
            passkeys.erase(i);
            break;
        }
    }
    add_passkey_tombstone(data, credential_id, utc_text_of_ms(now_ms));
    save_view(session, conn, item_id, *ctx, true);
}

// Changes the label and the two update stamps, both from the same clock reading, and nothing else
// in the record. The name is stored as given; trimming and the length limit are the work of
// checked_passkey_name.
void rename_item_passkey(const VaultSession& session, sync::Connection& conn, std::string_view item_id,
                         std::string_view credential_id, std::string_view name, std::int64_t now_ms) {
    auto ctx = start_edit(session, conn, item_id);
    Json* found = find_passkey(ctx->loaded.data, credential_id);
    if (!found) fail(kPasskeyNotFound);
    (*found)["name"] = std::string(name);
    (*found)["updatedAt"] = utc_text_of_ms(now_ms);
    (*found)["updatedAtMs"] = now_ms;
    save_view(session, conn, item_id, *ctx, false);
}

// Refused entries are counted and do not stop the rest, but the accepted ones are saved together:
// if a check or the save throws, none of them is stored and no report is returned.
PasskeyImportReport import_passkeys_into_item(const VaultSession& session, sync::Connection& conn,
                                              std::string_view item_id, const std::vector<Json>& credentials,
                                              const RandomSource& random, std::int64_t now_ms) {
    auto ctx = start_edit(session, conn, item_id);
    Json& data = ctx->loaded.data;
    std::string now_text = utc_text_of_ms(now_ms);
    std::set<std::string> known = ids_of(data, "passkeys");
    std::set<std::string> deleted = ids_of(data, "passkeysDeleted");

    PasskeyImportReport report;
    std::vector<Json> kept;
    for (const Json& entry : credentials) {
        // Parsing comes before the duplicate check because ids arrive in several spellings; only
        // the parsed credential_id has the one form that can be compared.
        auto parsed = parse_passkey_import(entry, random, now_text, now_ms);
        if (auto* refusal = std::get_if<ImportRefusal>(&parsed)) {
            report.skip(refusal_code(*refusal));
            continue;
        }
        ImportedPasskey& imported = std::get<ImportedPasskey>(parsed);
        // Covers the login's present passkeys, its tombstones and earlier entries of this batch.
        // With ids A, A, B and a tombstone for B, the first A is kept and the other two are
        // reported with kDuplicateCode.
        if (known.contains(imported.credential_id) || deleted.contains(imported.credential_id)) {
            report.skip(kDuplicateCode);
            wipe_json_strings(imported.record);
            continue;
        }
        // Without this insert, a second copy of the id in the same list would pass the check
        // above.
        known.insert(imported.credential_id);
        // Written before the save, so this line alone does not prove that the passkey was stored.
        log::info(kLogTarget, "vault: importing passkey {} for {} into item {}", imported.credential_id,
                  imported.rp_id, item_id);
        ++report.imported;
        kept.push_back(std::move(imported.record));
    }
    // Nothing to add means no save, and also no complaint about the shape of the stored data; the
    // report still carries the reasons for the skips.
    if (kept.empty()) return report;

    // Declared after `kept`, so it is destroyed first, while the records still exist. The loop
    // below copies them into the view, and those copies are wiped with the context.
    struct WipeKept {
        std::vector<Json>& records;
        ~WipeKept() {
            for (Json& r : records) wipe_json_strings(r);
        }
    } wipe_kept{kept};
    if (!data.is_object()) fail("stored item data is not an object");
    if (!data.contains("passkeys")) data["passkeys"] = Json::array();
    Json& passkeys = data["passkeys"];
    if (!passkeys.is_array()) fail("stored passkeys is not an array");
    for (const Json& record : kept) passkeys.push_back(record);
    // Called for its check alone: it runs over old and new records together and throws before
    // anything is saved if the list does not hold up.
    parse_passkey_records(passkeys);
    save_view(session, conn, item_id, *ctx, false);
    return report;
}

void with_sync_db_passkey_delete(const VaultSession& session, sync::SyncDb& db, std::string_view item_id,
                                 std::string_view credential_id) {
    // Refuses before the database is opened. The edit repeats the check because it can also be
    // called directly.
    if (!session.unlocked()) fail(kVaultLocked);
    std::int64_t now_ms = now_ms_clamped();
    sync::with_sync_conn(db, [&](sync::Connection& conn) {
        delete_item_passkey(session, conn, item_id, credential_id, now_ms);
        // Runs on the same connection after the edit has returned, so the refresh sees the saved
        // change.
        refresh_vault_snapshot_logged(conn, vault_core::device_vault_scope_id(conn));
    });
}

void with_sync_db_passkey_rename(const VaultSession& session, sync::SyncDb& db, std::string_view item_id,
                                 std::string_view credential_id, std::string_view name) {
    if (!session.unlocked()) fail(kVaultLocked);
    std::int64_t now_ms = now_ms_clamped();
    sync::with_sync_conn(db, [&](sync::Connection& conn) {
        rename_item_passkey(session, conn, item_id, credential_id, name, now_ms);
        refresh_vault_snapshot_logged(conn, vault_core::device_vault_scope_id(conn));
    });
}

PasskeyImportReport with_sync_db_passkey_import(const VaultSession& session, sync::SyncDb& db,
                                                std::string_view item_id, const std::vector<Json>& credentials) {
    if (!session.unlocked()) fail(kVaultLocked);
    std::int64_t now_ms = now_ms_clamped();
    RandomSource random = system_random_source();
    return sync::with_sync_conn(db, [&](sync::Connection& conn) {
        PasskeyImportReport report = import_passkeys_into_item(session, conn, item_id, credentials, random, now_ms);
        // An import that added nothing has not changed the login, so the snapshot stays as it is.
        if (report.imported > 0) refresh_vault_snapshot_logged(conn, vault_core::device_vault_scope_id(conn));
        return report;
    });
}

std::string checked_passkey_name(std::string_view name) {
    std::string_view trimmed = trim_white_space(name);
    // Counts code points, not bytes: 64 characters of four bytes each are 256 bytes and still
    // pass. A name of white space only is trimmed to length 0 and refused.
    std::size_t length = vault_core::count_code_points(trimmed);
    if (length < 1 || length > 64) fail("name must be 1-64 characters");
    return std::string(trimmed);
}

void passkey_delete_task(lib::App& app, VaultState& state, sync::SyncDb& db, std::string_view item_id,
                         std::string_view credential_id) {
    with_vault_state(state, [&](VaultSession& session) {
        with_sync_db_passkey_delete(session, db, item_id, credential_id);
    });
    // Reached only when the edit succeeded, and after with_vault_state has returned. The op is
    // "put" because the login itself still exists; only its content changed.
    notify_vault_changed(app, item_id, "put");
}

void passkey_rename_task(lib::App& app, VaultState& state, sync::SyncDb& db, std::string_view item_id,
                         std::string_view credential_id, std::string_view name) {
    with_vault_state(state, [&](VaultSession& session) {
        with_sync_db_passkey_rename(session, db, item_id, credential_id, name);
    });
    notify_vault_changed(app, item_id, "put");
}

PasskeyImportReport passkey_import_task(lib::App& app, VaultState& state, sync::SyncDb& db, std::string_view item_id,
                                        const std::vector<Json>& credentials) {
    PasskeyImportReport report = with_vault_state(state, [&](VaultSession& session) {
        return with_sync_db_passkey_import(session, db, item_id, credentials);
    });
    // A report with skips alone sends no notice, in step with the runner, which then leaves the
    // snapshot untouched too.
    if (report.imported > 0) notify_vault_changed(app, item_id, "put");
    return report;
}

}  // namespace zolvet::vault
