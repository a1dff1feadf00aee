// The vault's meta record: the key block in the clear and the three synced
// settings sealed under the data key, queued for the cloud as the record
// "__meta__". Runs on the caller's connection, inside its transaction.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "sync/db/sqlite.h"

namespace zolvet::vault_sync {

// The parts of a vault meta row that the record carries: the stored `kdf`
// text and the synced settings object {syncDefault, passkeysEnabled,
// passkeyApproval}. (The vault builds both from its row; this library sits
// below the vault and does not know the row type.)
struct MetaRecordSource {
    const std::optional<std::string>& kdf;
    const Json& syncable_settings;
};

// Throws Error "vault_not_protected" when the row has no key block (NULL or
// the JSON null), the JSON reader's message when `kdf` does not parse, the
// sealing error, or the outbox writer's database text.
void queue_vault_meta_record(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                             std::span<const std::byte> data_key, const MetaRecordSource& row);

}  // namespace zolvet::vault_sync
