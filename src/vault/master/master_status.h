// The master-password status of a scope: protected or not, unlocked or not,
// the key epoch, an estimate of one derivation, and what is wrong with the
// stored key block, reported as flags instead of failures. Runs under the
// session lock and inside the account-database accessor.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "sync/db/sqlite.h"
#include "vault/crypto/keyblock.h"
#include "vault/session/vault_state.h"

namespace zolvet::vault {

struct MasterStatus {
    std::string mode = "unset";  // "protected" or "unset"
    bool unlocked = false;
    std::uint64_t epoch = 0;
    std::uint32_t kdf_ms_estimate = 0;
    bool key_missing = false;
    bool backup_available = false;  // filled in by the command
    bool kdf_corrupt = false;
    bool update_required = false;
};

// {mode, unlocked, epoch, kdfMsEstimate, keyMissing, backupAvailable, kdfCorrupt, updateRequired}
Json to_json(const MasterStatus& status);

// Milliseconds of one derivation at the pass wrap's costs: probe ms ×
// max(1, m × t / 19,456), capped at 2^32 - 1; 0 without a readable pass wrap
// or without a probe (probe_ms 0).
std::uint32_t kdf_ms_estimate(const vault_core::VaultKdf& block, std::uint32_t probe_ms);

// Only a failed meta-row read throws (the database's text).
MasterStatus master_status_core(const VaultSession& session, sync::Connection& conn, std::string_view scope);

}  // namespace zolvet::vault
