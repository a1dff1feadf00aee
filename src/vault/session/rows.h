// The in-memory records of the vault's rows: VaultMetaRow (one vault_meta row
// per vault scope: identity, key block, settings, sync counters) and
// VaultItemRow (one vault_items row). Mapping a result row by column
// position, strictly typed, and the JSON form used by the snapshot file.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "sync/db/sqlite.h"

namespace zolvet::vault {

// Fields in column order, which is also their order in JSON.
struct VaultMetaRow {
    std::string workspace_id;
    std::string vault_id;
    std::int64_t version = 0;
    std::optional<std::string> kdf;  // the key block as JSON text; none until a passphrase is set
    std::string sync_default;
    bool bridge_enabled = false;
    std::optional<std::string> bridge_token_hash;
    bool passkeys_enabled = false;
    std::string passkey_approval;
    std::string settings_extra;  // JSON object text
    std::int64_t updated_at = 0;
    std::int64_t rev = 0;
    std::int64_t version_ctr = 0;
    std::optional<std::int64_t> server_seq;

    bool operator==(const VaultMetaRow&) const = default;
};

struct VaultItemRow {
    std::string id;
    std::string workspace_id;
    std::string vault_id;
    std::string item_type;
    std::string name;
    std::string idx;  // JSON object text: the plaintext index
    bool favorite = false;
    std::string sync_mode;
    std::string created_at;
    std::optional<std::string> nonce;  // none on a tombstone
    std::optional<std::string> data;   // none on a tombstone
    std::int64_t updated_at = 0;
    std::int64_t version = 0;
    bool deleted = false;
    std::optional<std::int64_t> server_seq;

    bool operator==(const VaultItemRow&) const = default;
};

// The column lists in field order, for statements that map these records.
inline constexpr std::string_view kMetaColumns =
    "workspace_id, vault_id, version, kdf, sync_default, bridge_enabled, bridge_token_hash, passkeys_enabled, "
    "passkey_approval, settings_extra, updated_at, rev, version_ctr, server_seq";
inline constexpr std::string_view kItemColumns =
    "id, workspace_id, vault_id, item_type, name, idx, favorite, sync_mode, created_at, nonce, data, updated_at, "
    "version, deleted, server_seq";

// Reads the current row of a statement whose columns start at `first` in
// the order above. Text columns must hold UTF-8 text, integer columns
// integers (a real or a text fails), nullable ones may be NULL; booleans read
// an integer, any value but 0 being true. Throws sync::SqliteError naming the
// column and what it held; no partial record is returned.
VaultMetaRow read_meta_row(const sync::Statement& st, int first = 0);
VaultItemRow read_item_row(const sync::Statement& st, int first = 0);

// Every member always written, none as null.
Json to_json(const VaultMetaRow& row);
Json to_json(const VaultItemRow& row);
// Members matched by name in any order, unknown ones ignored. Throws
// Error "<reason> in struct VaultMetaRow" / "... struct VaultItemRow".
VaultMetaRow meta_row_from_json(const Json& value);
VaultItemRow item_row_from_json(const Json& value);

}  // namespace zolvet::vault
