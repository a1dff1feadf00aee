// What every git command does around its libgit2 work: the credentials it
// reads from its arguments, and the guard, the folder's lock and the job on
// the git workers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/async_lock.h"
#include "core/json.h"
#include "git/credentials.h"
#include "git/repo_access.h"
#include "git/workers.h"
#include "lib/app.h"
#include "lib/dispatcher.h"
#include "vault/session/vault_state.h"

namespace zolvet::git {

// Credentials a command may need, read from its arguments; the vault is
// only asked when build() runs.
struct CredentialArgs {
    std::optional<SecretText> token;
    std::optional<std::string> username;
    std::optional<std::string> vault_item_id;
    std::shared_ptr<vault::VaultState> state;

    static CredentialArgs from(lib::Invocation& in) {
        CredentialArgs out;
        out.token = in.opt<SecretText>("token");
        out.username = in.opt<std::string>("username");
        out.vault_item_id = in.opt<std::string>("vaultItemId");
        out.state = in.state<vault::VaultState>("state");
        return out;
    }
    GitCredentials build(lib::App& app) const {
        return git_credentials_from_vault(app, *state, token, username, vault_item_id);
    }
};

// Guard, then the folder's lock without holding a thread, then the whole
// libgit2 body as one job on the git workers.
template <class Body>
boost::asio::awaitable<Json> run_locked_on_repo(lib::App& app, std::string_view command, const std::string& repo,
                                                Body body) {
    resolve_repo_path(app, repo);
    AsyncLock& lock = repo_lock_for_path(repo);
    AsyncLock::Guard guard = co_await lock.lock();
    Json out = co_await on_git_workers(command, std::move(body));
    co_return out;
}

}  // namespace zolvet::git
