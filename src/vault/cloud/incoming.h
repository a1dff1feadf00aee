// Counts of the rows staged from the cloud in vault_incoming. Runs on the
// caller's connection; database failures throw sync::SqliteError.
#pragma once

#include <cstdint>

#include "sync/db/sqlite.h"

namespace zolvet::vault_sync {

// Staged rows of every scope and item.
std::int64_t count_vault_incoming(sync::Connection& conn);

}  // namespace zolvet::vault_sync
