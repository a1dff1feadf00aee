// Joining the account's cloud vault from a device that signs in to it: the
// probe weighs the cloud's meta answer against the vault rows this device
// holds, and the unlock opens the cloud's key block with the user's secret,
// installs its meta record as this device's vault and opens the session.
// The items follow through the vault scope's pull.
//
// Commands run as tasks: the cloud fetch is awaited with no lock held, the
// key derivation and decryption run on the blocking pool holding no
// database lock. Lock order: the vault session, then the account database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "sync/db/sqlite.h"
#include "vault/session/vault_state.h"
#include "vault/sync/cloud_meta.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::vault {

struct ColdStartProbe {
    std::string decision;  // "offline", "not_found", "found", "update_required", "conflict"
    std::optional<std::string> vault_id;  // for "found" only
};
// {decision, vaultId}
Json to_json(const ColdStartProbe& probe);

// The decision without the device's rows: "offline" (no answer, or found
// without a usable vault id, logged), "not_found"; nullopt when the rows decide.
std::optional<ColdStartProbe> decide_without_rows(const std::optional<CloudMetaAnswer>& answer);
// The decision for a meta answer (nullopt: none could be had) against the
// device's rows, read in one hold. Throws only database texts.
ColdStartProbe weigh_cold_start(sync::Connection& conn, const std::optional<CloudMetaAnswer>& answer);

// The commands' bodies; `secret` is wiped by its owner.
boost::asio::awaitable<Json> probe_cold_start(lib::App& app);
boost::asio::awaitable<Json> unlock_cold_start(lib::App& app, VaultState& state, std::string_view secret);

}  // namespace zolvet::vault
