/*
 * Checks and parses the stored key block, seals the padded settings under the data key, and queues
 * both as one upsert; a failure before the last call leaves the outbox unchanged.
 */
#include "vault/cloud/meta_record.h"

#include "core/error.h"
#include "vault/cloud/outbox_writer.h"
#include "vault/crypto/aad.h"
#include "vault/crypto/wire.h"

namespace zolvet::vault_sync {

void queue_vault_meta_record(sync::Connection& conn, std::string_view scope, std::string_view vault_id,
                             std::span<const std::byte> data_key, const MetaRecordSource& row) {
    if (!row.kdf) throw Error("vault_not_protected");
    Json block;
    try {
        block = parse_strict(*row.kdf);
    } catch (const JsonParseError& e) {
        throw Error(e.what());
    }
    if (block.is_null()) throw Error("vault_not_protected");
    // The same parsed block enters the associated data and the clear part of the payload, so both
    // must come from one value.
    std::string aad = vault_core::settings_aad(vault_id, block);
    vault_core::SealedEnvelope sealed =
        vault_core::seal_vault_json(data_key, aad, vault_core::pad_payload_json(row.syncable_settings));
    std::string payload = vault_core::encode_wire_payload(sealed, block);
    enqueue_vault_record(conn, scope, kMetaEntityId, kOpUpsert, vault_id, payload, std::nullopt);
}

}  // namespace zolvet::vault_sync
