// Team vault items: connection credentials a team shares through the
// account's cloud service, named by a team reference ("team:<team>:<item>")
// where a session would name an item of the user's own vault. The pieces
// every consumer (FTP, SSH) shares: the reference grammar, the item URL,
// the error texts of an unsuccessful answer, the credential body and the
// SSH credentials of an item. Nothing here is stored; pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/json.h"

namespace zolvet::vault_team {

// (team id, item id), or nullopt when `ref` is not "team:<id>:<id>" with
// ids of 1-64 ASCII letters, digits, "-" and "_".
std::optional<std::pair<std::string, std::string>> split_team_item_ref(std::string_view ref);

// <base without trailing "/">/teams/<team>/vault/items/<item>
std::string team_item_url(std::string_view base_url, std::string_view team_id, std::string_view item_id);

// The user-facing text of a status outside 200-299; `body` empty when unread.
std::string team_vault_status_error(std::uint16_t status, std::string_view body);

// The credential body of an item's `data` (an object, or a text holding
// one), or the error text.
std::variant<Json, std::string> parse_team_credential(const std::optional<Json>& data);

struct TeamSshCredentials {
    std::string host;
    std::string username;
    std::optional<std::string> password;     // never empty when present
    std::optional<std::string> private_key;  // never empty when present
    std::optional<std::string> passphrase;   // never empty when present
    std::uint16_t port = 22;
};

std::variant<TeamSshCredentials, std::string> team_ssh_credentials(const Json& item);

}  // namespace zolvet::vault_team
