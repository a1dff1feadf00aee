// What the device collected while nobody was signed in and could still be
// brought into the account: the offer's count, the emptiness test that
// chooses between moving the whole file and merging rows, and the decision
// inputs of an accept.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "sync/db/sqlite.h"

namespace zolvet::handoff {

// {"state":"NotSignedIn"|"Declined"|"NothingToOffer"} or
// {"state":"Offered","local_only_count":n} (n > 0).
Json offer_not_signed_in();
Json offer_declined();
Json offer_nothing();
Json offer_count(std::uint64_t count);

// Live local rows, not settled by the ledger, whose id the account database
// does not hold live.
std::uint64_t count_handoff_candidates(sync::Connection& local, sync::Connection& account,
                                       std::string_view account_id);

// True when the account database holds nothing that deleting the file would
// lose: no row in any table but schema_migrations, sync_state and
// chat_message_cache (device_prefs rows of the hand-off's own keys aside),
// and no encryption sidecar beside the file.
bool account_db_is_empty(sync::Connection& conn, std::string_view account_id);

// Whether the database holds documents of the signed-out scope.
bool has_personal_local_docs(sync::Connection& conn);

// Whether some live local row is neither settled nor live in the account.
bool has_handoff_candidates(sync::Connection& local, sync::Connection& account, std::string_view account_id);

// Whether any adoption marker (either database) or claim exists.
bool ledger_has_entries(sync::Connection& local, sync::Connection& account, std::string_view account_id);

}  // namespace zolvet::handoff
