// Giving way to the remote's history of a mirror (optionally keeping this
// device's side of an unfinished merge as one commit), and taking a mirror
// back to a branch without history.
#pragma once

#include <git2.h>

#include <string>
#include <vector>

#include "core/json.h"

namespace zolvet::lib {
class CommandRegistry;
}

namespace zolvet::git {

struct AdoptResult {
    std::string status;  // "adopted" or "committed"
    std::string commit;
    std::uint64_t discarded = 0;
};
// Keys in the order status, commit, discarded.
Json adopt_result_json(const AdoptResult& result);

// The commit of refs/remotes/<remote>/<branch>; refuses with the
// "has not been fetched" text on any failure.
git_oid remote_tracking_oid(git_repository* repo, const std::string& remote, const std::string& branch);
// Commits reachable from the branch or from HEAD that the remote commit
// does not reach.
std::vector<git_oid> local_only_commits(git_repository* repo, const std::string& branch, const git_oid& remote);
// Points the branch at the commit, attaches HEAD, resets hard and clears any
// unfinished operation.
void move_branch_and_reset(git_repository* repo, const std::string& branch, const git_oid& commit,
                           const char* reflog_message);

void register_git_adopt_commands(lib::CommandRegistry& commands);

}  // namespace zolvet::git
