// The sign-out summary and keep-set: which scopes hold work that exists only
// on this device, so that the summary shows exactly what a keep-local-only
// purge spares.
#pragma once

#include <memory>

#include "sync/db/switch.h"

namespace zolvet::sync {

// The keep-set a keep-local-only purge hands to purge_account_tables.
std::unique_ptr<SignoutKeepSet> make_signout_keep_set();

}  // namespace zolvet::sync
