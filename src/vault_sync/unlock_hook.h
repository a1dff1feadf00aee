// The two places where an unlock hands over to vault sync: the work that
// follows a successful unlock, and taking over a key block that another
// device re-keyed when the local one refuses the user's secret.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/secret_bytes.h"
#include "sync/db/sqlite.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::vault_sync {

// Runs after an unlock, with the session's open data key (empty when the
// session holds none, and then it does nothing). Takes the account-database
// lock itself; never fails its caller.
void run_vault_unlock_hook(lib::App& app, std::span<const std::byte> data_key) noexcept;

// The data key of a staged key block re-keyed elsewhere that opens with the
// secret and was adopted as the scope's block; nullopt when there is nothing
// to adopt. Runs on the caller's connection.
std::optional<SecretBytes> adopt_remote_keyblock(sync::Connection& conn, std::string_view scope,
                                                 std::string_view secret,
                                                 std::optional<std::span<const std::byte>> current_key);

}  // namespace zolvet::vault_sync
