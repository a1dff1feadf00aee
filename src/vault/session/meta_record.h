// Queuing a scope's meta record for sync from its vault_meta row: the row's
// key block and its synced settings, sealed under the data key. Runs on the
// caller's connection inside its transaction.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "sync/db/sqlite.h"
#include "vault/session/rows.h"

namespace zolvet::vault {

// Throws "vault_not_protected" for a row without a key block, or the errors
// of the sealing and the outbox writer.
void queue_vault_meta_record(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                             std::span<const std::byte> data_key, const VaultMetaRow& row);

}  // namespace zolvet::vault
