// Accepting the hand-off: the choice between nothing, the first hand-off
// and the merge, and the merge's backup around it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"

namespace zolvet::lib {
class App;
}

namespace zolvet::handoff {

enum class HandoffKind { NotSignedIn, NothingToDo, First, Merge };

HandoffKind decide_handoff(const std::optional<std::string>& account, bool account_empty, bool candidates,
                           bool history);

// Copies `source` (links as links) into <backup_root>/<label>-<ms>, then
// runs merge and verify; the backup is never deleted. Throws
// "backup copy failed (...)", "migrate failed (backup kept at ...): ..." or
// "verify failed (backup kept at ...): ...". Answers the backup folder.
std::filesystem::path run_with_backup(const std::filesystem::path& source, const std::filesystem::path& backup_root,
                                      std::string_view label, const std::function<void()>& merge,
                                      const std::function<void()>& verify);

// The command's whole run; the caller holds the switch lock.
boost::asio::awaitable<Json> accept_handoff(lib::App& app);

}  // namespace zolvet::handoff
