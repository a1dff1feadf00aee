// Fetching a team vault item from the account's cloud service on behalf of
// the signed-in account, and turning a team reference into the SSH
// credentials of its item. Nothing is cached: every call asks the service
// again with the identity the sync engine holds at that moment. The
// coroutines run on any executor; the request itself waits on the shared
// transfer loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "vault/team/team_items.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::vault_team {

// The item as the service answered it (any JSON value). Throws Error with
// the user-facing text: "team vault: not signed in" (nothing is sent),
// "team vault unreachable: ..." (including a base URL the token must not go
// to), "team vault sent an unreadable response: ..." or the text of
// team_vault_status_error for any status outside 200-299 (redirects are
// never followed).
boost::asio::awaitable<Json> fetch_team_vault_item(lib::App& app, std::string team_id, std::string item_id);

// nullopt when `connection_id` is no team reference (the caller uses its own
// vault item); otherwise the item's SSH credentials. Throws Error with
// "team vault: malformed item id", a text of fetch_team_vault_item, or a
// text of team_ssh_credentials.
boost::asio::awaitable<std::optional<TeamSshCredentials>> resolve_team_vault_ref(lib::App& app,
                                                                                 std::string connection_id);

// The answer of the item request: the value of a 2xx body, or throws Error
// with the text the fetch answers. `body_failure` is set when the body
// could not be read to its end. The service's bytes are outside input.
Json read_team_item_reply(long status, std::string_view body, std::string_view content_type,
                          const std::optional<std::string>& body_failure);

// The time limit of a whole item request (20 s); shorter in tests of a
// service that stalls. Set before any fetch runs.
void set_team_vault_time_limit_for_test(std::chrono::milliseconds limit);

}  // namespace zolvet::vault_team
