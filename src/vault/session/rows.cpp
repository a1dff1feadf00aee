/*
 * Converts the meta and item records between database rows, structs and JSON. Each record has one
 * field list pairing a name with a member pointer, and the generic read_row, row_json and
 * row_from_json walk it, choosing the conversion from the member's type. Database reads are strict
 * about storage class and throw sync::SqliteError, while JSON decode failures come out as Error.
 * Adding a member therefore means extending its list and the queries that select its columns.
 */
#include "vault/session/rows.h"

#include <tuple>
#include <type_traits>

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
    // Reached only by a value outside the enumerators above.
    return "unknown";
}

// A text value in the third meta column gives "column 2 (version): expected integer, found text".
// Being noreturn, it lets the readers below carry on without a branch for the failed case.
[[noreturn]] void mismatch(const sync::Statement& st, int index, std::string_view wanted) {
    throw sync::SqliteError(kMismatch, fmt::format("column {} ({}): expected {}, found {}", index, st.column_name(index),
                                                   wanted, type_name(st.column_type(index))));
}

// The type is checked before the value is fetched, because SQLite would otherwise convert
// silently, turning an integer 12 into the text "12". An empty text is a value, distinct from
// NULL.
std::optional<std::string> nullable_text(const sync::Statement& st, int index) {
    sync::ColumnType type = st.column_type(index);
    if (type == sync::ColumnType::Null) return std::nullopt;
    if (type != sync::ColumnType::Text) mismatch(st, index, "text");
    std::string value = st.column_text(index);
    // SQLite stores text without checking its encoding, so bad bytes are stopped here, before they
    // can reach JSON.
    if (!is_valid_utf8(value)) mismatch(st, index, "UTF-8 text");
    return value;
}

std::string text(const sync::Statement& st, int index) {
    // NULL is refused first, so the optional dereferenced below holds a value.
    if (st.column_type(index) == sync::ColumnType::Null) mismatch(st, index, "text");
    return *nullable_text(st, index);
}

std::optional<std::int64_t> nullable_integer(const sync::Statement& st, int index) {
    sync::ColumnType type = st.column_type(index);
    if (type == sync::ColumnType::Null) return std::nullopt;
    if (type != sync::ColumnType::Integer) mismatch(st, index, "integer");
    return st.column_int64(index);
}

std::int64_t integer(const sync::Statement& st, int index) {
    if (st.column_type(index) == sync::ColumnType::Null) mismatch(st, index, "integer");
    return *nullable_integer(st, index);
}

// Any non-zero integer counts as true, so a stored 2 reads as true; NULL is a mismatch, not false.
bool boolean(const sync::Statement& st, int index) { return integer(st, index) != 0; }

// One column/member of a row record: its name in JSON and where it lives.
template <class Row, class T>
struct Field {
    std::string_view name;
    T Row::*member;
};
// Deduces both parameters from the member pointer, so the lists below need not spell out any
// types.
template <class Row, class T>
Field(std::string_view, T Row::*) -> Field<Row, T>;

// The fields in column order, which is also their order in JSON; the three
// mappings below walk these lists, so a record's columns are named once.
constexpr auto kMetaFields = std::tuple{
    Field{"workspace_id", &VaultMetaRow::workspace_id},
    Field{"vault_id", &VaultMetaRow::vault_id},
    Field{"version", &VaultMetaRow::version},
    Field{"kdf", &VaultMetaRow::kdf},
    Field{"sync_default", &VaultMetaRow::sync_default},
    Field{"bridge_enabled", &VaultMetaRow::bridge_enabled},
    Field{"bridge_token_hash", &VaultMetaRow::bridge_token_hash},
    Field{"passkeys_enabled", &VaultMetaRow::passkeys_enabled},
    Field{"passkey_approval", &VaultMetaRow::passkey_approval},
    Field{"settings_extra", &VaultMetaRow::settings_extra},
    Field{"updated_at", &VaultMetaRow::updated_at},
    Field{"rev", &VaultMetaRow::rev},
    Field{"version_ctr", &VaultMetaRow::version_ctr},
    Field{"server_seq", &VaultMetaRow::server_seq},
};

// Position matters as much as in the meta list: a query must select these columns in this order.
// Swapped columns of the same type would pass the type checks and land in the wrong members.
constexpr auto kItemFields = std::tuple{
    Field{"id", &VaultItemRow::id},
    Field{"workspace_id", &VaultItemRow::workspace_id},
    Field{"vault_id", &VaultItemRow::vault_id},
    Field{"item_type", &VaultItemRow::item_type},
    Field{"name", &VaultItemRow::name},
    Field{"idx", &VaultItemRow::idx},
    Field{"favorite", &VaultItemRow::favorite},
    Field{"sync_mode", &VaultItemRow::sync_mode},
    Field{"created_at", &VaultItemRow::created_at},
    Field{"nonce", &VaultItemRow::nonce},
    Field{"data", &VaultItemRow::data},
    Field{"updated_at", &VaultItemRow::updated_at},
    Field{"version", &VaultItemRow::version},
    Field{"deleted", &VaultItemRow::deleted},
    Field{"server_seq", &VaultItemRow::server_seq},
};

// The member's type decides whether NULL is allowed: an optional accepts it, a plain type throws.
template <class T>
T column(const sync::Statement& st, int index) {
    if constexpr (std::is_same_v<T, std::string>) return text(st, index);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) return nullable_text(st, index);
    else if constexpr (std::is_same_v<T, std::int64_t>) return integer(st, index);
    else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) return nullable_integer(st, index);
    else {
        // A member of another type, such as int, fails to compile here instead of being read as a
        // boolean.
        static_assert(std::is_same_v<T, bool>);
        return boolean(st, index);
    }
}

template <class T>
Json json_value(const T& value) {
    // Tells optionals from plain values by their has_value member. An empty optional becomes null,
    // so its key still appears in the object.
    if constexpr (requires { value.has_value(); }) return value ? Json(*value) : Json(nullptr);
    else return Json(value);
}

// The fold over the comma operator runs left to right, so index++ steps through the columns in
// list order. With first = 3, an item's id comes from column 3 and its workspace_id from column 4,
// which lets a record start partway into a wider result row.
template <class Row, class Fields>
Row read_row(const Fields& fields, const sync::Statement& st, int first) {
    Row row;
    int index = first;
    std::apply(
        [&](const auto&... field) {
            ((row.*field.member = column<std::remove_cvref_t<decltype(row.*field.member)>>(st, index++)), ...);
        },
        fields);
    return row;
}

template <class Row, class Fields>
Json row_json(const Fields& fields, const Row& row) {
    Json out = Json::object();
    std::apply([&](const auto&... field) { ((out[std::string(field.name)] = json_value(row.*field.member)), ...); }, fields);
    return out;
}

// Fills the members in list order, so when several are bad the error names the first one met. The
// row is local, and a failure hands no half-filled record to the caller.
template <class Row, class Fields>
Row row_from_json(const Fields& fields, const Json& value, std::string_view record) {
    try {
        lib::RecordReader reader(value, record);
        Row row;
        std::apply(
            [&](const auto&... field) {
                ((row.*field.member = reader.required<std::remove_cvref_t<decltype(row.*field.member)>>(field.name)), ...);
            },
            fields);
        return row;
    } catch (const lib::DecodeFailure& e) {
        // Only decode failures are reworded, with the record's name appended; other exceptions
        // pass through unchanged.
        throw Error(fmt::format("{} in {}", e.what(), record));
    }
}

}  // namespace

// f is the index of the record's first column in the result row.
VaultMetaRow read_meta_row(const sync::Statement& st, int f) { return read_row<VaultMetaRow>(kMetaFields, st, f); }
VaultItemRow read_item_row(const sync::Statement& st, int f) { return read_row<VaultItemRow>(kItemFields, st, f); }

Json to_json(const VaultMetaRow& row) { return row_json(kMetaFields, row); }
Json to_json(const VaultItemRow& row) { return row_json(kItemFields, row); }

// The name passed here is part of the error text, which ends in "in struct VaultMetaRow".
VaultMetaRow meta_row_from_json(const Json& value) {
    return row_from_json<VaultMetaRow>(kMetaFields, value, "struct VaultMetaRow");
}

VaultItemRow item_row_from_json(const Json& value) {
    return row_from_json<VaultItemRow>(kItemFields, value, "struct VaultItemRow");
}

}  // namespace zolvet::vault
