// The cloud's vault meta record on this device: taking over its key block
// and settings into a meta row, installing it as the vault of a fresh device,
// and the checks of the cloud's answer before enrolment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "sync/db/sqlite.h"
#include "vault/session/rows.h"
#include "vault/session/vault_state.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::vault {

// The members of the cloud's answer to the vault "meta" request that the
// enrolment and the cold start read. Any JSON value reads: `found` counts
// only as the boolean true, the texts only as strings, the counters only as
// integers that fit a signed 64-bit value.
struct CloudMetaAnswer {
    bool found = false;
    std::optional<std::string> vault_id;
    std::optional<std::string> payload;
    std::optional<std::int64_t> version;
    std::optional<std::int64_t> server_seq;
};
CloudMetaAnswer read_cloud_meta_answer(const Json& reply);

// A copy of `row` with the key block (when given) and the synced settings
// that hold known values taken over; rev + 1. updated_at: `updated_at`,
// the time of the settings version stored (never the time of taking it
// over, which would outrank edits made elsewhere before it).
VaultMetaRow build_updated_meta_row(const VaultMetaRow& row, const std::optional<Json>& key_block,
                                    const Json& settings, std::int64_t updated_at);

// Throws "offline" (found without a usable vault id), "vault_id_conflict"
// or "vault_update_required"; a reply that found nothing passes.
void check_cloud_meta_before_enrol(const Json& reply, std::string_view local_vault_id);

// The account's vault meta answer; nullopt when signed out or when the
// request failed in any way (the reason is of no use to the callers).
boost::asio::awaitable<std::optional<Json>> fetch_vault_meta(lib::App& app);

struct CloudMeta {
    std::string vault_id;
    Json key_block;
    Json settings;  // opened by the caller
    std::optional<std::int64_t> version;
    std::optional<std::int64_t> server_seq;
};

// Installs the cloud's record as the scope's meta row and opens the session
// with `data_key`. Answers 0 (no local row: installed), 1 (a row of another
// vault without encrypted items: taken over) or 2 (the row names this vault
// already: nothing written, the session as it was). Throws "vault_locked"
// (the session changed since `generation`), "vault_id_conflict",
// "vault_update_required", "vault_kdf_refused: <why>" or the database's
// text; a failure changes nothing.
int apply_incoming_vault_meta(VaultSession& session, sync::Connection& conn, std::string_view scope,
                              const CloudMeta& cloud, std::span<const std::byte> data_key, std::uint64_t generation);

}  // namespace zolvet::vault
