#include "vault/session/meta_record.h"

#include "core/iso8601.h"
#include "vault/cloud/meta_record.h"
#include "vault/session/settings.h"

namespace zolvet::vault {

void queue_vault_meta_record(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                             std::span<const std::byte> data_key, const VaultMetaRow& row) {
    Json settings = syncable_settings(settings_from_meta_row(row));
    // The settings' own time, sealed with them, so other devices order this
    // version by it and not by the time the cloud stamps on the record.
    // Milliseconds in the text form; builds that do not read it pass over an
    // unknown settings member.
    settings["updatedAt"] = format_iso8601_ms(row.updated_at);
    vault_sync::queue_vault_meta_record(conn, scope, vault_id, data_key, {row.kdf, settings});
}

}  // namespace zolvet::vault
