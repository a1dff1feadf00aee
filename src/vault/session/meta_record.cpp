#include "vault/session/meta_record.h"

#include "vault/cloud/meta_record.h"
#include "vault/session/settings.h"

namespace zolvet::vault {

void queue_vault_meta_record(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                             std::span<const std::byte> data_key, const VaultMetaRow& row) {
    Json settings = syncable_settings(settings_from_meta_row(row));
    vault_sync::queue_vault_meta_record(conn, scope, vault_id, data_key, {row.kdf, settings});
}

}  // namespace zolvet::vault
