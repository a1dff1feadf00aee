// The grace period after a re-key: the previous data key stays sealed in the
// key block's `prev` list, and vault.snapshot.pre-rekey.json (the snapshot as
// it was just before the re-key) stays beside the account database, both for
// 30 days. This file writes, dates, deletes and prunes that copy, and ends the
// grace period by removing the old keys from the block.
// Everything runs on a connection whose account-database lock the caller holds.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sync/db/sqlite.h"
#include "vault/crypto/rekey.h"

namespace zolvet::vault {

inline constexpr std::string_view kPreRekeySnapshotName = "vault.snapshot.pre-rekey.json";
inline constexpr std::int64_t kRekeyGraceSecs = 2'592'000;  // 30 days

// Copies vault.snapshot.json (when there is one) over the pre-re-key copy,
// mode 0600, dated now. Problems are logged; never throws.
void write_pre_rekey_snapshot(sync::Connection& conn) noexcept;
void delete_pre_rekey_snapshot(sync::Connection& conn) noexcept;
// Deletes the copy when every previous key is dated more than 2,591,999 s
// before now (an empty list included), or when the copy is 30 days old.
void prune_pre_rekey_snapshot(sync::Connection& conn, const std::vector<vault_core::PrevKey>& prev,
                              std::int64_t now) noexcept;

// Ends the grace period of the scope's block: true when previous keys were
// removed. False while rows from the cloud are staged, without a row or a
// block, when `data_key` is not the block's key, when neither forced nor
// "vault:local", or when no previous key is due. Throws database errors and
// those of the block write.
bool rekey_local_vault_items(sync::Connection& conn, std::string_view scope, std::span<const std::byte> data_key,
                             std::int64_t now, bool forced);

}  // namespace zolvet::vault
