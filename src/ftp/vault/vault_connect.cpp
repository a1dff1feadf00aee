/*
 * Turns a saved connection into an open session in two steps: it reads the item into a connection
 * config, then hands that config to open_ftp_session. A "team:" id is fetched by coroutine,
 * another id is read from the vault state on the "vault" blocking runner, and both branches meet
 * in the same config. The reply carries just the home folder and the initial path.
 */
#include "ftp/vault/vault_connect.h"

#include "core/error.h"
#include "ftp/connection_config.h"
#include "ftp/sessions.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "vault/items/item_read.h"
#include "vault/session/vault_state.h"
#include "vault/team/team_fetch.h"
#include "vault/team/team_items.h"

namespace zolvet::ftp {

namespace asio = boost::asio;

asio::awaitable<Json> ftp_connect_vault(lib::Invocation& in) {
    auto conn_id = in.arg<std::string>("connId");
    lib::App& app = in.app();
    FtpConnectionConfig config;
    if (conn_id.starts_with("team:")) {
        auto ids = vault_team::split_team_item_ref(conn_id);
        if (!ids) throw Error("team vault: malformed item id");
        std::string team_id = ids->first;
        std::string item_id = ids->second;
        Json item = co_await vault_team::fetch_team_vault_item(app, team_id, item_id);
        // Stays "sftp" when the item has no item_type or holds one that is not a string.
        std::string item_type = "sftp";
        std::optional<Json> data;
        if (item.is_object()) {
            if (auto it = item.find("item_type"); it != item.end() && it->is_string()) item_type = it->get<std::string>();
            if (auto it = item.find("data"); it != item.end()) data = *it;
        }
        auto credential = vault_team::parse_team_credential(data);
        if (auto* error = std::get_if<std::string>(&credential)) throw Error(*error);
        config = parse_connection_config(item_type, std::get<Json>(credential));
        // Wiping waits until the config is parsed from this credential; item and data are separate
        // Json values, so each needs its own wipe.
        wipe_json_strings(std::get<Json>(credential));
        wipe_json_strings(item);
        if (data) wipe_json_strings(*data);
    } else {
        auto state = in.state<vault::VaultState>("state");
        // Named, not a temporary of the co_await: GCC 12 destroys those twice.
        auto open_item = [&app, state, conn_id] {
            vault::ItemForUse opened = vault::open_vault_item_for_use(app, *state, conn_id);
            FtpConnectionConfig read = parse_connection_config(opened.item_type, opened.data);
            wipe_json_strings(opened.data);
            return read;
        };
        config = co_await app.runtime().blocking("vault", std::move(open_item));
    }
    // Copied out before the next line moves config away; the reply still needs it afterwards, as
    // null when unset.
    std::optional<std::string> initial_path = config.initial_path;
    std::string home = co_await open_ftp_session(app, conn_id, std::move(config));
    Json out = Json::object();
    out["home"] = home;
    out["initialPath"] = initial_path ? Json(*initial_path) : Json(nullptr);
    co_return out;
}

}  // namespace zolvet::ftp
