// The few reads and writes of the vault tables that the format layer needs:
// the staged incoming payloads (`vault_incoming`) and the per-device
// key/value rows (`vault_device`). They run on a connection the caller holds
// inside the account-database accessor (sync/db/sync_db.h), so they see and change
// the data under that accessor's lock. Database failures throw
// sync::SqliteError, whose text is the database's own message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/db/sqlite.h"

namespace zolvet::vault_core {

// One staged payload as received from the cloud service (or acknowledged).
struct VaultIncomingRow {
    std::int64_t seq = 0;
    std::string item_id;
    std::string source;  // "pull" or "ack"
    bool deleted = false;
    std::string data;  // payload text as received
    std::optional<std::string> vault_id;
    std::optional<std::int64_t> version;
    std::optional<std::int64_t> server_seq;
    std::int64_t updated_at = 0;
};

// Distinct item ids of vault_incoming, in order of each id's first seq.
std::vector<std::string> list_vault_incoming_item_ids(sync::Connection& conn);

// The rows of one item, in seq order.
std::vector<VaultIncomingRow> list_vault_incoming_rows(sync::Connection& conn, std::string_view item_id);

// The value of a vault_device key; nullopt when there is no such row or its
// value is NULL.
std::optional<std::string> vault_device_get(sync::Connection& conn, std::string_view key);

// Inserts the row, or replaces the value of an existing key.
void vault_device_set(sync::Connection& conn, std::string_view key, std::string_view value);

}  // namespace zolvet::vault_core
