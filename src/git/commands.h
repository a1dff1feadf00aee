// The git commands on our mirror folders: set-up, clone, status, commit,
// fetch, push and remotes.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::git {

void register_git_commands(lib::CommandRegistry& commands);
void on_git_setup();
void on_git_exit();

struct PushOutcome {
    std::string status;  // "ok" or "diverged"
    std::optional<std::string> message;
};
// A refusal the remote reported wins; then libgit2's not-fast-forward code;
// then a divergence phrase in its message. Otherwise nullopt: the push
// failed for another reason (or succeeded when `failed` is false).
std::optional<PushOutcome> decide_push(const std::optional<std::string>& rejection, bool failed, int code,
                                       const std::string& message);
Json push_outcome_json(const PushOutcome& outcome);

}  // namespace zolvet::git
