/*
 * Reads and writes the device's scope and move markers as key and value rows, on the connection
 * the caller passes in.
 */
#include "vault/crypto/device_scope.h"

#include <algorithm>

#include "core/clock.h"
#include "vault/crypto/vault_rows.h"

namespace zolvet::vault_core {

std::string device_vault_scope_id(sync::Connection& conn) {
    try {
        if (auto scope = vault_device_get(conn, kDeviceScopeKey)) return *scope;
    } catch (const Error&) {
        // An unreadable table reads as the default scope.
    }
    return std::string(kDefaultVaultScope);
}

// With no stored row the answer is false. A database failure is not caught here as it is for the
// scope id, so it cannot pass for "not migrated".
bool is_migrated_from(sync::Connection& conn, std::string_view scope_id) {
    auto stored = vault_device_get(conn, kMigratedFromKey);
    return stored && *stored == scope_id;
}

void record_migrated_from(sync::Connection& conn, std::string_view scope_id) {
    vault_device_set(conn, kMigratedFromKey, scope_id);
    vault_device_set(conn, kMigratedAtKey, std::to_string(std::max<std::int64_t>(now_ms(), 0)));
}

}  // namespace zolvet::vault_core
