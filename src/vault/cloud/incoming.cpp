/*
 * Counts staged rows with one unfiltered query, reading without changing anything.
 */
#include "vault/cloud/incoming.h"

namespace zolvet::vault_sync {

std::int64_t count_vault_incoming(sync::Connection& conn) {
    return conn.query_one<std::int64_t>("SELECT COUNT(*) FROM vault_incoming");
}

}  // namespace zolvet::vault_sync
