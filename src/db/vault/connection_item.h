// A saved database connection as a vault item (type "dbConnection"): its
// settings and password live in the item's sealed data. Here are the pure
// steps around it: the password rule of a save, the public view that hides
// the password, the write records, and the settings a vault-held connect
// hands to the database client. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "lib/args.h"
#include "vault/items/item_write.h"

namespace zolvet::db_vault {

inline constexpr std::string_view kDbConnectionType = "dbConnection";

// What a save does with the stored password.
enum class PasswordAction { Set, Keep, Forget };

// Throws Error "not_a_db_connection" unless the item's `type` is "dbConnection".
void check_db_connection_type(const Json& item);

// The data to write: a `password` inside `data` is always dropped; "set"
// stores `password` (required: "password_required"), "keep" carries over a
// string password of `stored_data`, "forget" stores none. Throws "data must
// be an object" when `data` is not an object.
Json validate_db_connection_item(Json data, PasswordAction action, const std::optional<std::string>& password,
                                 const Json* stored_data);

// The item without its password: `password` removed from an object `data`,
// and a top-level `hasPassword` telling whether it was there.
Json db_vault_connection_public(Json item);

// The write record of a save: type "dbConnection", `name` of `item` (""
// when absent, other values passed on), `data`, then `id`, `sync` and
// `favorite` of `item` when present and not null.
Json save_record(const Json& item, Json data);

// The write record of a password change: the stored item's name, sync and
// favourite with the new data.
Json set_password_record(const std::string& id, const Json& stored, Json data);

// Decodes a write record; Error "invalid connection: <reader's message>".
vault::PutItem decode_put_record(const Json& record);

// The settings for a vault-held connect. A `config` that carries `password`
// (any value) is used as given. Otherwise the stored password goes only to
// the stored server: host, port, user (the item's `username`) and TLS
// (`sslMode`, raised to "require" when `ssl` is true, and the three
// certificate paths) come from `item_data`; `config` may choose only the
// database, else the item's. Throws "config must be an object",
// "db_password_required" (no string password stored).
Json db_vault_item_to_config(const Json& config, const Json& item_data);

}  // namespace zolvet::db_vault

namespace zolvet::lib {

// "set", "keep", "forget", or an object of one such key whose value is null.
template <>
struct ArgDecoder<db_vault::PasswordAction> {
    static db_vault::PasswordAction decode(const Json& v);
};

}  // namespace zolvet::lib
