// One pull of a scope: asks the cloud service for every change after the
// stored cursor, page by page, writes them (see remote.h) and tells the
// interface what changed. Runs inside a sync cycle on the scope's task;
// each database step takes the account database lock for that step only,
// never across a request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sync/engine/cloud_target.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::sync {

inline constexpr std::string_view kRemoteAppliedEvent = "sync:remote-applied";

// {"workspaceId", "entityIds"}; nothing for an empty list; a failure to
// emit is ignored.
void emit_remote_applied(lib::App& app, std::string_view scope, const std::vector<std::string>& entity_ids);

// Answers whether any page wrote anything. Throws TargetError: the
// transport's errors, Server "bad response body: ..." and Server
// "local db: ...".
boost::asio::awaitable<bool> cloud_pull_task(lib::App& app, const std::string& scope, const CloudTarget& target);

}  // namespace zolvet::sync
