/*
 * Converts vault meta and item rows between three forms: a result row of a SQLite statement, a
 * struct and a JSON object. Database columns are read by position with strict type checks, so a
 * wrongly typed value raises an error instead of being converted silently. JSON is read by key,
 * and decode failures are turned into the program's own Error with the record's name attached.
 * Each struct has one function for each direction, and these must agree on column order and key
 * names.
 */
#include "vault/rows.h"

#include <fmt/format.h>

#include "core/error.h"
#include "core/utf8_check.h"
#include "lib/args.h"

namespace zolvet::vault {
namespace {

// SQLITE_MISMATCH: the storage class is not the one the field needs.
constexpr int kMismatch = 20;

std::string_view type_name(sync::ColumnType type) {
    switch (type) {
    case sync::ColumnType::Integer: return "integer";
    case sync::ColumnType::Float: return "real";
    case sync::ColumnType::Text: return "text";
    case sync::ColumnType::Blob: return "blob";
    case sync::ColumnType::Null: return "null";
    }
    // Reached only for a value outside the enumerators, since each case above returns.
    return "unknown";
}

// Names the column by position and name. An integer in an item's type column, read from offset 0,
// gives "column 3 (item_type): expected text, found integer".
[[noreturn]] void mismatch(const sync::Statement& st, int index, std::string_view wanted) {
    throw sync::SqliteError(kMismatch, fmt::format("column {} ({}): expected {}, found {}", index, st.column_name(index),
                                                   wanted, type_name(st.column_type(index))));
}

std::optional<std::string> nullable_text(const sync::Statement& st, int index) {
    // The type is asked for before the value, because SQLite may convert a value on reading it as
    // text and its type is not reliable afterwards.
    sync::ColumnType type = st.column_type(index);
    if (type == sync::ColumnType::Null) return std::nullopt;
    if (type != sync::ColumnType::Text) mismatch(st, index, "text");
    std::string value = st.column_text(index);
    // SQLite does not check that text is valid UTF-8, so it is checked here, before the value can
    // reach the JSON functions below.
    if (!is_valid_utf8(value)) mismatch(st, index, "UTF-8 text");
    return value;
}

std::string text(const sync::Statement& st, int index) {
    // Null is refused first, so the optional from nullable_text always holds a value when it is
    // dereferenced.
    if (st.column_type(index) == sync::ColumnType::Null) mismatch(st, index, "text");
    return *nullable_text(st, index);
}

// A real such as 1.0 is refused too, not rounded. Only null gives an empty optional.
std::optional<std::int64_t> nullable_integer(const sync::Statement& st, int index) {
    sync::ColumnType type = st.column_type(index);
    if (type == sync::ColumnType::Null) return std::nullopt;
    if (type != sync::ColumnType::Integer) mismatch(st, index, "integer");
    return st.column_int64(index);
}

std::int64_t integer(const sync::Statement& st, int index) {
    // As with text, the null test makes the dereference below valid.
    if (st.column_type(index) == sync::ColumnType::Null) mismatch(st, index, "integer");
    return *nullable_integer(st, index);
}

// SQLite has no boolean storage class, so flags are integers. Any value but 0 is true, and null is
// an error.
bool boolean(const sync::Statement& st, int index) { return integer(st, index) != 0; }

template <class T>
T member(const lib::RecordReader& reader, std::string_view key) {
    return reader.required<T>(key);
}

// Runs `read` and rethrows a decode failure as Error with " in " and the record's name added.
// Other exceptions pass through unchanged.
template <class F>
auto read_record(std::string_view record, F&& read) {
    try {
        return read();
    } catch (const lib::DecodeFailure& e) {
        throw Error(fmt::format("{} in {}", e.what(), record));
    }
}

}  // namespace

// `f` is the position of the first meta column, so the row can be read from a wider result. With f
// = 2 the workspace_id is column 2 and server_seq column 15. The query must select these fourteen
// columns in exactly this order.
VaultMetaRow read_meta_row(const sync::Statement& st, int f) {
    VaultMetaRow row;
    row.workspace_id = text(st, f + 0);
    row.vault_id = text(st, f + 1);
    row.version = integer(st, f + 2);
    // A vault may have no key block yet, so null is accepted. The re-key refuses such a row.
    row.kdf = nullable_text(st, f + 3);
    row.sync_default = text(st, f + 4);
    row.bridge_enabled = boolean(st, f + 5);
    row.bridge_token_hash = nullable_text(st, f + 6);
    row.passkeys_enabled = boolean(st, f + 7);
    row.passkey_approval = text(st, f + 8);
    row.settings_extra = text(st, f + 9);
    row.updated_at = integer(st, f + 10);
    row.rev = integer(st, f + 11);
    row.version_ctr = integer(st, f + 12);
    row.server_seq = nullable_integer(st, f + 13);
    return row;
}

// Expects fifteen columns from `f` on, in the order selected by load_login_passkey_rows. Swapping
// two columns of the same type would pass the type checks and fill the wrong fields, so query and
// reader must change together.
VaultItemRow read_item_row(const sync::Statement& st, int f) {
    VaultItemRow row;
    row.id = text(st, f + 0);
    row.workspace_id = text(st, f + 1);
    row.vault_id = text(st, f + 2);
    row.item_type = text(st, f + 3);
    row.name = text(st, f + 4);
    row.idx = text(st, f + 5);
    row.favorite = boolean(st, f + 6);
    row.sync_mode = text(st, f + 7);
    row.created_at = text(st, f + 8);
    // Nonce and data may each be null, and this function does not check that they are present
    // together.
    row.nonce = nullable_text(st, f + 9);
    row.data = nullable_text(st, f + 10);
    row.updated_at = integer(st, f + 11);
    row.version = integer(st, f + 12);
    row.deleted = boolean(st, f + 13);
    row.server_seq = nullable_integer(st, f + 14);
    return row;
}

// An empty optional is written as null rather than left out, so the object has the same keys for
// each row. The names are the ones meta_row_from_json reads back.
Json to_json(const VaultMetaRow& row) {
    Json out = Json::object();
    out["workspace_id"] = row.workspace_id;
    out["vault_id"] = row.vault_id;
    out["version"] = row.version;
    // The key block goes out as the stored text, not as a nested object, so its exact form is
    // kept.
    out["kdf"] = row.kdf ? Json(*row.kdf) : Json(nullptr);
    out["sync_default"] = row.sync_default;
    out["bridge_enabled"] = row.bridge_enabled;
    out["bridge_token_hash"] = row.bridge_token_hash ? Json(*row.bridge_token_hash) : Json(nullptr);
    out["passkeys_enabled"] = row.passkeys_enabled;
    out["passkey_approval"] = row.passkey_approval;
    out["settings_extra"] = row.settings_extra;
    out["updated_at"] = row.updated_at;
    out["rev"] = row.rev;
    out["version_ctr"] = row.version_ctr;
    out["server_seq"] = row.server_seq ? Json(*row.server_seq) : Json(nullptr);
    return out;
}

// Counterpart of item_row_from_json. The `idx` and `data` columns go out as plain strings even
// where they hold JSON text, and nothing is decrypted here.
Json to_json(const VaultItemRow& row) {
    Json out = Json::object();
    out["id"] = row.id;
    out["workspace_id"] = row.workspace_id;
    out["vault_id"] = row.vault_id;
    out["item_type"] = row.item_type;
    out["name"] = row.name;
    out["idx"] = row.idx;
    out["favorite"] = row.favorite;
    out["sync_mode"] = row.sync_mode;
    out["created_at"] = row.created_at;
    out["nonce"] = row.nonce ? Json(*row.nonce) : Json(nullptr);
    out["data"] = row.data ? Json(*row.data) : Json(nullptr);
    out["updated_at"] = row.updated_at;
    out["version"] = row.version;
    out["deleted"] = row.deleted;
    out["server_seq"] = row.server_seq ? Json(*row.server_seq) : Json(nullptr);
    return out;
}

// Reads the fields in the order of the struct's JSON form, and the first one that fails to decode
// ends the read, so no half-filled row is returned.
VaultMetaRow meta_row_from_json(const Json& value) {
    return read_record("struct VaultMetaRow", [&] {
        // Built inside the callback, so a decode failure raised by the reader's constructor is
        // turned into Error as well.
        lib::RecordReader r(value, "struct VaultMetaRow");
        VaultMetaRow row;
        row.workspace_id = member<std::string>(r, "workspace_id");
        row.vault_id = member<std::string>(r, "vault_id");
        row.version = member<std::int64_t>(r, "version");
        row.kdf = member<std::optional<std::string>>(r, "kdf");
        row.sync_default = member<std::string>(r, "sync_default");
        row.bridge_enabled = member<bool>(r, "bridge_enabled");
        row.bridge_token_hash = member<std::optional<std::string>>(r, "bridge_token_hash");
        row.passkeys_enabled = member<bool>(r, "passkeys_enabled");
        row.passkey_approval = member<std::string>(r, "passkey_approval");
        row.settings_extra = member<std::string>(r, "settings_extra");
        row.updated_at = member<std::int64_t>(r, "updated_at");
        row.rev = member<std::int64_t>(r, "rev");
        row.version_ctr = member<std::int64_t>(r, "version_ctr");
        row.server_seq = member<std::optional<std::int64_t>>(r, "server_seq");
        return row;
    });
}

// The inverse of to_json for items. The type given to each `member` call must fit the field:
// optional for those that to_json may write as null, plain for the rest.
VaultItemRow item_row_from_json(const Json& value) {
    return read_record("struct VaultItemRow", [&] {
        lib::RecordReader r(value, "struct VaultItemRow");
        VaultItemRow row;
        row.id = member<std::string>(r, "id");
        row.workspace_id = member<std::string>(r, "workspace_id");
        row.vault_id = member<std::string>(r, "vault_id");
        row.item_type = member<std::string>(r, "item_type");
        row.name = member<std::string>(r, "name");
        row.idx = member<std::string>(r, "idx");
        row.favorite = member<bool>(r, "favorite");
        row.sync_mode = member<std::string>(r, "sync_mode");
        row.created_at = member<std::string>(r, "created_at");
        row.nonce = member<std::optional<std::string>>(r, "nonce");
        row.data = member<std::optional<std::string>>(r, "data");
        row.updated_at = member<std::int64_t>(r, "updated_at");
        row.version = member<std::int64_t>(r, "version");
        row.deleted = member<bool>(r, "deleted");
        row.server_seq = member<std::optional<std::int64_t>>(r, "server_seq");
        return row;
    });
}

}  // namespace zolvet::vault
