// Moving every live item of a scope onto a new data key: open with an older
// key, seal again under the new one, prove the new seal opens to the same
// value, replace only `nonce` and `data`. Shared by the local re-key commit
// and the adoption of a re-key made elsewhere. Runs inside the caller's
// transaction on a connection whose database lock the caller holds.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret_bytes.h"
#include "sync/db/sqlite.h"
#include "vault/session/rows.h"

namespace zolvet::vault {

struct PreviousKey {
    std::uint64_t epoch = 0;  // not used for opening; kept for the caller's records
    SecretBytes key;
};

struct ReencryptCount {
    std::uint64_t items = 0;
    std::uint64_t queued = 0;
};

// For each item, whether to hand the new key to the row writer (which then
// queues the item's outbox upsert).
using QueueDecision = std::function<bool(const VaultItemRow&)>;

// Throws "vault_rekey_item_vanished:<id>", "vault_rekey_item_unreadable:<id>"
// (error logged), "vault_kdf_corrupt", or database texts.
ReencryptCount reseal_scope_items(sync::Connection& conn, std::string_view scope,
                                  std::span<const std::span<const std::byte>> open_keys,
                                  std::span<const std::byte> new_key, const QueueDecision& queue);

// The adoption's re-encryption: previous keys tried in list order, nothing queued.
std::uint64_t reencrypt_items_for_rekey(sync::Connection& conn, std::string_view scope,
                                        const std::vector<PreviousKey>& previous, std::span<const std::byte> new_key);

}  // namespace zolvet::vault
